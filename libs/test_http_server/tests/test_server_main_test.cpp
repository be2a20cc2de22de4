// Runs the kestrova-test-server executable as a whole process.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "raw_client.hpp"
#include "kestrova/test_process/test_process.hpp"

namespace kestrova::testing {
namespace {

using kestrova::test::ChildProcess;
using kestrova::test::ProcessOptions;

// The server's command line with `arguments`.
std::vector<std::string> server_args(const std::vector<std::string>& arguments) {
  std::vector<std::string> args{"kestrova-test-server"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return args;
}

// Its standard input is a pipe that stays open until we close it.
ProcessOptions server_options() {
  ProcessOptions options;
  options.input = "";
  options.keep_input_open = true;
  return options;
}

// The port the server announces on its first line ("PORT n"), read within CLIENT_WAIT.
std::optional<std::uint16_t> announced_port(ChildProcess& server) {
  const std::string& out = server.read_stdout_lines(1, CLIENT_WAIT);
  const std::size_t end = out.find('\n');
  if (end == std::string::npos || !out.starts_with("PORT ")) return std::nullopt;
  std::uint16_t port = 0;
  // For "PORT 8080\n" end is 9 and the digits span 5 to 9. A number above 65535 gives an error
  // code, and last must reach the newline, so "80x" is refused as well.
  const auto [last, ec] = std::from_chars(out.data() + 5, out.data() + end, port);
  if (ec != std::errc{} || last != out.data() + end) return std::nullopt;
  return port;
}

// The exit status once the server has ended, or nothing if it still runs after CLIENT_WAIT.
std::optional<int> exit_status(ChildProcess& server) {
  const kestrova::test::ProcessResult result = server.wait(CLIENT_WAIT);
  if (result.timed_out) return std::nullopt;
  // A death by signal maps above 128, as in shells, so SIGINT (2) gives 130 and can't be mistaken
  // for a clean 0.
  return result.exited ? result.status : 128 + result.signal;
}

// Each test gets a folder of its own, with root to serve and outside.txt next to it, which no
// request may reach. content_ keeps the served bytes for comparison with the body.
class TestServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("test_server_main_test_" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "root");
    // 3145739 bytes, many times the client's 65536-byte read buffer, so the body can't arrive in a
    // single read.
    content_.resize(3 * 1024 * 1024 + 11);
    // Gives 0, 16, 32, 49 and so on, cut to the low eight bits. Zero and newline bytes occur too,
    // hence the binary mode below, which keeps Windows from rewriting newlines.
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
    bool close_input;  // Ends it by closing standard input; by Ctrl+C otherwise.
  };
  const Case cases[] = {{"http, stdin closed", false, true}, {"https, Ctrl+C", true, false}, {"http, Ctrl+C", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path cert_folder = base_ / "certs" / "nested";
    // Each case starts without certificates, so an https server has to make the nested folders and
    // ca.pem itself.
    std::filesystem::remove_all(base_ / "certs");
    std::vector<std::string> arguments = {"--root", (base_ / "root").string()};
    if (c.https) arguments.insert(arguments.end(), {"--https", cert_folder.string()});
    ChildProcess process(KESTROVA_TEST_SERVER, server_args(arguments), server_options());
    // Comes before the rest because ca.pem is read and connections are made only once the server
    // has announced itself.
    const std::optional<std::uint16_t> announced = announced_port(process);
    ASSERT_TRUE(announced.has_value()) << process.read_stdout_lines(1, CLIENT_WAIT);
    const std::uint16_t port = *announced;

    std::string ca_pem;
    Client client;
    if (c.https) {
#ifndef _WIN32
      // Windows folders have no permission bits.
      EXPECT_EQ(std::filesystem::status(cert_folder).permissions(), std::filesystem::perms::owner_all);
#endif
      ca_pem.resize(static_cast<std::size_t>(std::filesystem::file_size(cert_folder / "ca.pem")));
      std::ifstream(cert_folder / "ca.pem", std::ios::binary).read(ca_pem.data(), static_cast<std::streamsize>(ca_pem.size()));
      ASSERT_TRUE(ca_pem.starts_with("-----BEGIN CERTIFICATE-----"));
      // client holds only a pointer, so ca_pem must stay alive and unchanged through both fetches.
      client.ca_pem = &ca_pem;
    }
    const auto file = fetch(port, get_request("/release.bin"), client);
    ASSERT_TRUE(file.has_value()) << file.error();
    const auto parsed = parse_reply(file->bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(parsed->header("Content-Length"), std::to_string(content_.size()));
    // EXPECT_TRUE keeps a mismatch from printing two bodies of three megabytes.
    EXPECT_TRUE(parsed->body == content_);

    // fetch sends the target as written, with the dot-dot still in it, so the refusal has to come
    // from the server.
    const auto escape = fetch(port, get_request("/../outside.txt"), client);
    ASSERT_TRUE(escape.has_value()) << escape.error();
    EXPECT_TRUE(escape->bytes.starts_with("HTTP/1.1 403 Forbidden\r\n"));

    if (c.close_input) {
      process.close_input();
    } else {
      process.interrupt();
    }
    // A server still running yields nothing and one killed by a signal more than 128, so both fail
    // here.
    EXPECT_EQ(exit_status(process), 0);
  }
}

}  // namespace
}  // namespace kestrova::testing
