// The parts of the platform layer that are the same on every system, on top of what each system's
// file provides (platform_system.hpp).
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/platform_wait.hpp"
#include "platform_system.hpp"

namespace kestrova::platform {
namespace {

std::mutex console_mutex;

std::expected<void, Error> write_locked(Stream stream, std::string_view bytes) {
  const std::lock_guard lock(console_mutex);
  return os::write_bytes(stream, bytes);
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
  (void)write_locked(stream, whole);
}

void write_text(Stream stream, std::string_view text) { (void)write_locked(stream, text); }

std::expected<void, Error> write_output(Stream stream, std::string_view text) { return write_locked(stream, text); }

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

// ---- Files -----------------------------------------------------------------------------------

std::expected<void, Error> FileSystem::check_renamable(const std::filesystem::path&) { return {}; }

// ---- The folder lock's patience --------------------------------------------------------------

std::expected<void, Error> os::retry_lock(std::chrono::milliseconds patience, int busy_code,
                                          const std::stop_token& stop, int cancelled_code,
                                          const std::function<std::expected<bool, Error>()>& try_once) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto taken = try_once();
    if (!taken) {
      return std::unexpected(std::move(taken.error()));
    }
    if (*taken) {
      return {};
    }
    if (stop.stop_requested()) {
      return std::unexpected(system_error(cancelled_code));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(system_error(busy_code));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// ---- Ctrl+C ----------------------------------------------------------------------------------

asio::awaitable<std::expected<void, Error>> wait_for_interrupt() {
  if (auto acquired = acquire_interrupt(); !acquired) {
    co_return std::unexpected(std::move(acquired.error()));
  }
  // However the wait ends (Ctrl+C, a failure, or the task dropped at shutdown), Ctrl+C is given
  // back to the system: once nobody listens, it ends the process as it would have without us.
  struct Held {
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release_interrupt(); }
  } held;
  co_return co_await os::wait_for_interrupt_signal();
}

std::expected<std::size_t, Error> FileSystem::read_at(const std::filesystem::path& path, std::uint64_t offset,
                                                      std::span<std::byte> into) {
  std::uint64_t position = 0;
  std::size_t done = 0;
  auto read = read_file(path, [&](std::span<const std::byte> chunk) {
    const std::uint64_t chunk_end = position + chunk.size();
    const std::uint64_t wanted = offset + done;
    if (done < into.size() && chunk_end > wanted && wanted >= position) {
      const std::size_t from = static_cast<std::size_t>(wanted - position);
      const std::size_t n = std::min(chunk.size() - from, into.size() - done);
      std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(from), n, into.begin() + static_cast<std::ptrdiff_t>(done));
      done += n;
    }
    position = chunk_end;
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  return done;
}

}  // namespace kestrova::platform
