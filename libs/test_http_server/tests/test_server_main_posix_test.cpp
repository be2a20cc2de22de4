// Runs the kestrova-test-server executable as a whole process: the POSIX signal that ends it
// besides Ctrl+C (SIGINT).
#include <gtest/gtest.h>

#include <charconv>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>

#include "raw_client.hpp"
#include "kestrova/test_process/test_process.hpp"

namespace kestrova::testing {
namespace {

TEST(TestServerProcessPosixTest, EndsWithStatusZeroOnSigterm) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("test_server_main_posix_test_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(root);
  kestrova::test::ProcessOptions options;
  options.input = "";
  options.keep_input_open = true;  // So that only the signal can end it.
  kestrova::test::ChildProcess server(KESTROVA_TEST_SERVER, {"kestrova-test-server", "--root", root.string()},
                                      options);
  const std::string out = server.read_stdout_lines(1, CLIENT_WAIT);
  std::uint16_t port = 0;
  ASSERT_TRUE(out.starts_with("PORT ") && out.ends_with("\n")) << out;
  ASSERT_TRUE(std::from_chars(out.data() + 5, out.data() + out.size() - 1, port).ec == std::errc{}) << out;
  // Served a request first, so that its threads are running when the signal comes.
  const auto reply = fetch(port, get_request("/nothing.bin"), Client{});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->bytes.starts_with("HTTP/1.1 404 ")) << reply->bytes;
  server.send_signal(SIGTERM);
  const kestrova::test::ProcessResult result = server.wait(CLIENT_WAIT);
  std::filesystem::remove_all(root);
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace kestrova::testing
