// The parts of the platform layer that are the same on every system, on top of what each system's
// file provides (platform_system.hpp).
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kestrova/platform/platform.hpp"
#include "platform_system.hpp"

namespace kestrova::platform {
namespace {

std::mutex console_mutex;

void write_locked(Stream stream, std::string_view bytes) {
  const std::lock_guard lock(console_mutex);
  os::write_bytes(stream, bytes);
}

std::mutex module_mutex;
std::map<std::string, void*, std::less<>> loaded_modules;

}  // namespace

// ---- Console ---------------------------------------------------------------------------------

void write_line(Stream stream, std::string_view line) {
  // "\n" on Windows too: a console starts a new line for it, and a pipe or file gets the same
  // bytes everywhere.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  write_locked(stream, whole);
}

void write_text(Stream stream, std::string_view text) { write_locked(stream, text); }

// ---- Modules loaded on first use -------------------------------------------------------------

std::expected<Module, Error> Module::load(const char* soname) {
  const std::lock_guard lock(module_mutex);
  if (const auto found = loaded_modules.find(soname); found != loaded_modules.end()) {
    return Module(found->second);
  }
  auto handle = os::open_module(soname);
  if (!handle) {
    return std::unexpected(std::move(handle.error()));
  }
  loaded_modules.emplace(soname, *handle);
  return Module(*handle);
}

}  // namespace kestrova::platform
