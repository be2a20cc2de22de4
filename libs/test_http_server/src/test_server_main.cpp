// kestrova-test-server: serves one folder over loopback HTTP or HTTPS for whole-process tests and benchmarks.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "loopback_server.hpp"
#include "static_files.hpp"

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

  // Every thread started from here on inherits this mask, so the signals reach sigwait below only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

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
  std::printf("PORT %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);

  // The end of standard input means whoever started the server is gone.
  std::thread([] {
    char sink[4096];
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, sink, sizeof sink);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int received = 0;
  sigwait(&stop_signals, &received);
  (*server)->stop();
  return 0;
}
