// kestrova-test-server: serves one folder over loopback HTTP or HTTPS for whole-process tests and benchmarks.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <asio.hpp>

#include "kestrova/test_http_server/loopback_server.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/platform_wait.hpp"
#include "kestrova/test_http_server/static_files.hpp"

namespace {

using kestrova::testing::LoopbackServer;

constexpr std::string_view USAGE = "usage: kestrova-test-server --root DIR [--https CERT_DIR]\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "kestrova-test-server: %s\n%.*s", message.c_str(), static_cast<int>(USAGE.size()),
               USAGE.data());
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "kestrova-test-server: %s\n", message.c_str());
  return 1;
}

// Writes the authority's certificate to `folder`/ca.pem, creating the folder readable by its owner only.
bool write_ca(const std::filesystem::path& folder, const std::string& ca_pem, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) {
    error = "cannot prepare " + folder.string() + ": " + ec.message();
    return false;
  }
  std::ofstream out(folder / "ca.pem", std::ios::binary | std::ios::trunc);
  out << ca_pem;
  out.close();
  if (!out) {
    error = "cannot write " + (folder / "ca.pem").string();
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root_argument;
  std::string cert_folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if ((option == "--root" || option == "--https") && i + 1 < argc) {
      (option == "--root" ? root_argument : cert_folder) = argv[++i];
    } else {
      return usage_error("unexpected argument '" + std::string(option) + "'");
    }
  }
  if (root_argument.empty()) return usage_error("--root is required");
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(root_argument, ec);
  if (ec || !std::filesystem::is_directory(root)) return failure("not a folder: " + root_argument);

  // Taken before the port is announced, so that a caller's Ctrl+C (SIGINT; on Windows CTRL_C_EVENT,
  // also in a process group of our own) or SIGTERM always ends the server the orderly way. Ctrl+C
  // comes through the platform's own wait, the one the product uses; it is held from here on, so
  // that one arriving before the wait starts is kept for it. The event loop is shared with the
  // thread that watches standard input, which may outlive main.
  const auto io = std::make_shared<asio::io_context>(1);
  if (auto held = kestrova::platform::acquire_interrupt(); !held) return failure(held.error().message);
  asio::co_spawn(
      *io,
      [&context = *io]() -> asio::awaitable<void> {
        (void)co_await kestrova::platform::wait_for_interrupt();
        context.stop();
      },
      asio::detached);
  asio::signal_set stop_signals(*io, SIGTERM);
  stop_signals.async_wait([&context = *io](const std::error_code&, int) { context.stop(); });
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // A write to a reader that has gone fails; it does not end the server.
#endif

  kestrova::testing::TestCertificates certificates;
  const bool https = !cert_folder.empty();
  if (https) {
    certificates = kestrova::testing::make_test_certificates();
    std::string error;
    if (!write_ca(cert_folder, certificates.ca_pem, error)) return failure(error);
  }
  auto server = LoopbackServer::start(https ? LoopbackServer::Transport::Https : LoopbackServer::Transport::Http,
                                      https ? &certificates : nullptr);
  if (!server) return failure(server.error());
  (*server)->set_fallback([root](const kestrova::testing::RecordedRequest& request) {
    return kestrova::testing::serve_static_file(root, request);
  });
  // One write with a bare line break, as the product's lines: the C library's text mode would end
  // it with CR LF on Windows.
  kestrova::platform::write_line(kestrova::platform::Stream::Out, "PORT " + std::to_string((*server)->port()));

  // The end of standard input means whoever started the server is gone.
  std::thread([io] {
    char sink[4096];
    while (std::fread(sink, 1, sizeof sink, stdin) > 0) {
    }
    io->stop();
  }).detach();

  io->run();
  (*server)->stop();
  kestrova::platform::release_interrupt();
  return 0;
}
