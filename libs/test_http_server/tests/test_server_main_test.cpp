// Runs the kestrova-test-server executable as a whole process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "raw_client.hpp"

extern char** environ;

namespace kestrova::testing {
namespace {

// A running server process with a pipe on each of its standard input and output.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& arguments) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<char*> argv;
    std::string program = KESTROVA_TEST_SERVER;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    stdout_ = from_child[0];
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The first line of standard output, read within CLIENT_WAIT.
  std::optional<std::string> first_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + CLIENT_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{stdout_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char byte = 0;
      if (::read(stdout_, &byte, 1) != 1) return std::nullopt;
      if (byte == '\n') return line;
      line += byte;
    }
    return std::nullopt;
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void send_signal(int signal) { ::kill(pid_, signal); }

  // The exit status once the process has ended, or nothing if it is still running after CLIENT_WAIT.
  std::optional<int> wait_for_exit() {
    if (exit_status_) {
      return exit_status_;
    }
    // A process descriptor becomes readable when the process ends, so the wait needs no polling.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (process < 0) {
      return std::nullopt;
    }
    pollfd ended{process, POLLIN, 0};
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(CLIENT_WAIT);
    int status = 0;
    if (::poll(&ended, 1, static_cast<int>(timeout.count())) == 1 && ::waitpid(pid_, &status, 0) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(process);
    return exit_status_;
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::optional<int> exit_status_;
};

class TestServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("test_server_main_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "root");
    content_.resize(3 * 1024 * 1024 + 11);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 131) >> 3);
    std::ofstream(base_ / "root" / "release.bin", std::ios::binary) << content_;
    std::ofstream(base_ / "outside.txt") << "outside";
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::filesystem::path base_;
  std::string content_;
};

TEST_F(TestServerProcessTest, ServesTheFolderAndEndsWithItsCaller) {
  struct Case {
    std::string_view name;
    bool https;
    int stop_signal;  // 0: end by closing standard input.
  };
  const Case cases[] = {{"http, stdin closed", false, 0}, {"https, SIGTERM", true, SIGTERM}, {"http, SIGINT", false, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path cert_folder = base_ / "certs" / "nested";
    std::filesystem::remove_all(base_ / "certs");
    std::vector<std::string> arguments = {"--root", (base_ / "root").string()};
    if (c.https) arguments.insert(arguments.end(), {"--https", cert_folder.string()});
    ServerProcess process(arguments);
    ASSERT_TRUE(process.started());
    const std::optional<std::string> line = process.first_line();
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->starts_with("PORT "));
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(line->data() + 5, line->data() + line->size(), port);
    ASSERT_TRUE(ec == std::errc{} && end == line->data() + line->size()) << *line;

    std::string ca_pem;
    Client client;
    if (c.https) {
      const auto mode = std::filesystem::status(cert_folder).permissions();
      EXPECT_EQ(mode, std::filesystem::perms::owner_all);
      ca_pem.resize(static_cast<std::size_t>(std::filesystem::file_size(cert_folder / "ca.pem")));
      std::ifstream(cert_folder / "ca.pem", std::ios::binary).read(ca_pem.data(), static_cast<std::streamsize>(ca_pem.size()));
      ASSERT_TRUE(ca_pem.starts_with("-----BEGIN CERTIFICATE-----"));
      client.ca_pem = &ca_pem;
    }
    const auto file = fetch(port, get_request("/release.bin"), client);
    ASSERT_TRUE(file.has_value()) << file.error();
    const auto parsed = parse_reply(file->bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(parsed->header("Content-Length"), std::to_string(content_.size()));
    EXPECT_TRUE(parsed->body == content_);

    const auto escape = fetch(port, get_request("/../outside.txt"), client);
    ASSERT_TRUE(escape.has_value()) << escape.error();
    EXPECT_TRUE(escape->bytes.starts_with("HTTP/1.1 403 Forbidden\r\n"));

    if (c.stop_signal == 0) {
      process.close_stdin();
    } else {
      process.send_signal(c.stop_signal);
    }
    EXPECT_EQ(process.wait_for_exit(), 0);
  }
}

}  // namespace
}  // namespace kestrova::testing
