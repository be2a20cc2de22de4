// End-to-end: `serve` announces, waits without work, and ends cleanly on Ctrl+C.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "process.hpp"

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

// Builds the exact three lines, each ended by "\n", that serve prints for a port; the tests read
// three lines to match it.
std::string serve_lines(const std::string& port) {
  return "[*] Kestrova Voice AI Receptionist active on 0.0.0.0:" + port +
         " (<150ms Full-Duplex)\n"
         "[+] Dynamic Branching IVR & Live Objection Whisperer Armed.\n"
         "[+] Press Ctrl+C to stop service.\n";
}

TEST(ServeTest, AnnouncesThenEndsWithStatusZeroOnCtrlC) {
  struct Case {
    std::vector<std::string> words;
    std::string port;
  };
  // The port is printed as the parsed number, not as typed: "+80" shows as 80. No option gives
  // 5060, and 0 and 65535 are the ends of the range.
  const Case cases[] = {{{"serve"}, "5060"}, {{"serve", "-p", "0"}, "0"}, {{"serve", "--port=65535"}, "65535"},
                        {{"serve", "-p", "+80"}, "80"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    std::vector<std::string> args{"kestrova-voicebot"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ChildProcess child(voicebot_path(), args);
    EXPECT_EQ(child.read_stdout_lines(3, 10s), serve_lines(c.port));
    // Shows that serve is really waiting, so the status 0 below comes from Ctrl+C and not from a
    // run that ended by itself.
    ASSERT_TRUE(child.still_running_after(300ms));
    child.interrupt();
    const ProcessResult result = child.wait(10s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    // The result holds the lines already read too, so equality means that Ctrl+C added nothing to
    // them.
    EXPECT_EQ(result.out, serve_lines(c.port));
    EXPECT_EQ(result.err, "");
  }
}

// Both use the default port; if serve bound it exclusively, the second would fail here.
TEST(ServeTest, TwoOnTheSamePortWaitSideBySideWithoutWorking) {
  ChildProcess first(voicebot_path(), {"kestrova-voicebot", "serve"});
  ChildProcess second(voicebot_path(), {"kestrova-voicebot", "serve"});
  EXPECT_EQ(first.read_stdout_lines(3, 10s), serve_lines("5060"));
  EXPECT_EQ(second.read_stdout_lines(3, 10s), serve_lines("5060"));
  EXPECT_TRUE(first.still_running_after(1s));
  // The second has already waited through the first's 1 s, so a brief look is enough.
  EXPECT_TRUE(second.still_running_after(10ms));
  first.interrupt();
  second.interrupt();
  const ProcessResult a = first.wait(10s);
  const ProcessResult b = second.wait(10s);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(b.status, 0);
  // A second of waiting costs next to no processor time: the wait is a suspension, not a poll.
  EXPECT_LT(a.cpu_seconds, 0.25);
}

}  // namespace
}  // namespace kestrova::test
