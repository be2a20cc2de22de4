/*
 * Checks the command line through its two public functions: parsing words into a command or a
 * report, and choosing the program name for usage lines. The tests are mostly tables of cases run
 * in a loop, each row traced by its input so that a failure names the row. Parsed commands are
 * compared through a text form, while reports are compared whole, together with their status and
 * stream. A change to any wording, spacing or default in the command tree therefore has to be
 * matched here.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::app {
namespace {

// Written out instead of taken from COMMAND_NAME, so the expected texts below do not follow a
// change to that constant.
constexpr std::string_view PROGRAM = "kestrova-voicebot";

// Brackets keep empty words and inner spaces visible in a failure trace: send-otp, -p and an empty
// word give "[send-otp][-p][]".
std::string describe(const std::vector<std::string_view>& words) {
  std::string text;
  for (const std::string_view word : words) {
    text.append("[").append(word).append("]");
  }
  return text;
}

// One text per command alternative, with its data, floats by their bits so that NaN and -0
// compare too. A visitor without a default: a new command does not compile here until it has its
// own line.
struct Describe {
  std::string operator()(const Serve& serve) const { return "serve " + std::to_string(serve.port); }
  std::string operator()(const SendOtp& send) const { return "send-otp [" + send.phone + "]"; }
  // The bits are shown as a decimal number, so 0.5F reads "detect-deepfake 1056964608". A
  // difference in the last bit fails too: "1e-3" must parse to the very float that the literal
  // 1e-3F gives.
  std::string operator()(const DetectDeepfake& detect) const {
    return "detect-deepfake " + std::to_string(std::bit_cast<std::uint32_t>(detect.entropy));
  }
  std::string operator()(const Demo&) const { return "demo"; }
};

// An absent command gets its own text, so that it cannot pass for `demo`, even though the main
// routine runs the demo in that case.
std::string describe(const std::optional<CliCommand>& command) {
  return command ? std::visit(Describe{}, *command) : "none";
}

// Covers accepted input: defaults, both ends of the port range, and each way of joining an option
// to its value (separate word, "=", or directly attached).
TEST(ParseCommandLineTest, ParsesEachSubcommandWithItsValue) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<std::string_view> words;
    std::optional<CliCommand> command;
  };
  // No words at all is a success with no command. A phone is kept byte for byte, with its spaces
  // or even empty, while a port may carry a plus sign. "3.4e39" is beyond the largest float, about
  // 3.4e38, and becomes infinity instead of an error. A negative entropy is accepted only when
  // attached to its option, as in "-e=-0.5" or "-e-0.5"; the separate form is among the rejected
  // cases of the next test.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"demo"}, Demo{}},
      {{"serve"}, Serve{5060}},
      {{"serve", "-p", "0"}, Serve{0}},
      {{"serve", "--port", "65535"}, Serve{65535}},
      {{"serve", "-p", "+80"}, Serve{80}},
      {{"serve", "--port=6000"}, Serve{6000}},
      {{"serve", "-p6000"}, Serve{6000}},
      {{"serve", "-p=6000"}, Serve{6000}},
      {{"send-otp", "-p", "+910000000001"}, SendOtp{"+910000000001"}},
      {{"send-otp", "--phone", " +91 000 "}, SendOtp{" +91 000 "}},
      {{"send-otp", "-p", ""}, SendOtp{""}},
      {{"send-otp", "--phone=\xE2\x98\x8E"}, SendOtp{"\xE2\x98\x8E"}},
      {{"detect-deepfake"}, DetectDeepfake{0.85F}},
      {{"detect-deepfake", "-e", "1e-3"}, DetectDeepfake{1e-3F}},
      {{"detect-deepfake", "--entropy", ".5"}, DetectDeepfake{0.5F}},
      {{"detect-deepfake", "-e", "NaN"}, DetectDeepfake{std::numeric_limits<float>::quiet_NaN()}},
      {{"detect-deepfake", "-e", "inf"}, DetectDeepfake{INF}},
      {{"detect-deepfake", "-e", "3.4e39"}, DetectDeepfake{INF}},
      {{"detect-deepfake", "-e=-0.5"}, DetectDeepfake{-0.5F}},
      {{"detect-deepfake", "--entropy=-0.5"}, DetectDeepfake{-0.5F}},
      {{"detect-deepfake", "-e-0.5"}, DetectDeepfake{-0.5F}},
      {{"detect-deepfake", "-e=-inf"}, DetectDeepfake{-INF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.words));
    const auto got = parse_command_line(PROGRAM, c.words);
    // Must be an ASSERT: the next line reads the value, which does not exist after an error. The
    // error text is evaluated only when the check fails, so it is not read from a successful
    // result.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // The command structs define no equality operator, so their descriptions are compared instead.
    EXPECT_EQ(describe(got->command), describe(c.command));
  }
}

// Covers rejected input and the exact report for each, which also fixes which errors show a usage
// line and which give a tip.
TEST(ParseCommandLineTest, RejectsInvalidCommandLinesWithStatusTwo) {
  // Each message ends in one newline and each tail starts with another, which makes the blank line
  // between them. A bad or missing value is followed by `more` alone; the other errors are
  // followed by the usage line of the command they occurred in.
  const std::string more = "\nFor more information, try '--help'.\n";
  const std::string top = "\nUsage: kestrova-voicebot [COMMAND]\n" + more;
  const std::string serve = "\nUsage: kestrova-voicebot serve [OPTIONS]\n" + more;
  const std::string send = "\nUsage: kestrova-voicebot send-otp --phone <PHONE>\n" + more;
  const std::string detect = "\nUsage: kestrova-voicebot detect-deepfake [OPTIONS]\n" + more;
  const std::string demo = "\nUsage: kestrova-voicebot demo\n" + more;
  struct Case {
    std::vector<std::string_view> words;
    std::string text;
  };
  // Port 65536 parses as a number and fails the range check, while 99999999999999999999 does not
  // even fit a 64-bit integer, so the two messages differ. "-p=-1" reaches the range check because
  // the value is attached, but a separate "-1" is taken for an option. In the same way "-0.5" is
  // read as a group of short options, and the report names only its first, "-0". Repeating an
  // option is an error even when both values are equal.
  const Case cases[] = {
      {{"serv"}, "error: unrecognized subcommand 'serv'\n\n  tip: a similar subcommand exists: 'serve'\n" + top},
      {{"send"}, "error: unrecognized subcommand 'send'\n\n  tip: a similar subcommand exists: 'send-otp'\n" + top},
      {{"call"}, "error: unrecognized subcommand 'call'\n" + top},
      {{"--version"}, "error: unexpected argument '--version' found\n" + top},
      {{"-V"}, "error: unexpected argument '-V' found\n" + top},
      {{"-p", "6000", "serve"}, "error: unexpected argument '-p' found\n" + top},
      {{"--port=6000", "serve"}, "error: unexpected argument '--port' found\n" + top},
      {{"serve", "-p", "65536"},
       "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535\n" + more},
      {{"serve", "--port", "5060x"},
       "error: invalid value '5060x' for '--port <PORT>': invalid digit found in string\n" + more},
      {{"serve", "-p="},
       "error: invalid value '' for '--port <PORT>': cannot parse integer from empty string\n" + more},
      {{"serve", "-p", "99999999999999999999"},
       "error: invalid value '99999999999999999999' for '--port <PORT>': number too large to fit in target type\n" +
           more},
      {{"serve", "-p=-1"}, "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535\n" + more},
      {{"serve", "-p", "-1"}, "error: unexpected argument '-1' found\n" + serve},
      {{"serve", "--port"}, "error: a value is required for '--port <PORT>' but none was supplied\n" + more},
      {{"serve", "-p", "1", "-p", "2"}, "error: the argument '--port <PORT>' cannot be used multiple times\n" + serve},
      {{"serve", "--port=1", "--port=1"},
       "error: the argument '--port <PORT>' cannot be used multiple times\n" + serve},
      {{"serve", "--prot", "1"},
       "error: unexpected argument '--prot' found\n\n  tip: a similar argument exists: '--port'\n" + serve},
      {{"serve", "6000"}, "error: unexpected argument '6000' found\n" + serve},
      {{"send-otp"}, "error: the following required arguments were not provided:\n  --phone <PHONE>\n" + send},
      {{"send-otp", "-p"}, "error: a value is required for '--phone <PHONE>' but none was supplied\n" + more},
      {{"send-otp", "-p", "+91\xFF"}, "error: invalid UTF-8 was detected in one or more arguments\n" + send},
      {{"send-otp", "--port", "1"}, "error: unexpected argument '--port' found\n" + send},
      {{"detect-deepfake", "-e", "-0.5"}, "error: unexpected argument '-0' found\n" + detect},
      {{"detect-deepfake", "-e", "high"},
       "error: invalid value 'high' for '--entropy <ENTROPY>': invalid float literal\n" + more},
      {{"detect-deepfake", "-e", ""},
       "error: invalid value '' for '--entropy <ENTROPY>': cannot parse float from empty string\n" + more},
      {{"detect-deepfake", "-e", "0x10"},
       "error: invalid value '0x10' for '--entropy <ENTROPY>': invalid float literal\n" + more},
      {{"demo", "now"}, "error: unexpected argument 'now' found\n" + demo},
      {{"demo", "-p", "5060"}, "error: unexpected argument '-p' found\n" + demo},
      {{"demo", "--port", "5060"}, "error: unexpected argument '--port' found\n" + demo},
      {{"demo", "serve"}, "error: unexpected argument 'serve' found\n" + demo},
      {{"help", "srve"},
       "error: unrecognized subcommand 'srve'\n\n  tip: a similar subcommand exists: 'serve'\n" + top},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.words));
    const auto got = parse_command_line(PROGRAM, c.words);
    // Stops here on an unexpected success, as the checks below read the error, which exists only
    // on failure.
    ASSERT_FALSE(got.has_value()) << describe(got->command);
    EXPECT_EQ(got.error().status, 2);
    EXPECT_EQ(got.error().stream, cli::Stream::Err);
    EXPECT_EQ(got.error().text, c.text);
  }
}

// Help comes back through the error side of the result as well; status 0 and the standard output
// stream are what set it apart from a usage error.
TEST(ParseCommandLineTest, PrintsHelpOnStandardOutputWithStatusZero) {
  // The description column starts two spaces after the longest entry. Here that is
  // "detect-deepfake" with 15 characters, so "serve" is followed by 12 spaces. A longer subcommand
  // name would shift every row.
  const std::string top =
      "Kestrova Enterprise Voice AI & IVR Gateway (13-in-1 Bland AI & Twilio Killer)\n"
      "\n"
      "Usage: kestrova-voicebot [COMMAND]\n"
      "\n"
      "Commands:\n"
      "  serve            Start Inbound Voice AI Receptionist on SIP UDP 5060\n"
      "  send-otp         Send automated Voice OTP blast to destination phone\n"
      "  detect-deepfake  Inspect incoming audio stream for ElevenLabs/synthetic deepfakes\n"
      "  demo             Run comprehensive demo of all 13 voice AI and IVR sub-engines\n"
      "  help             Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "  -h, --help  Print help\n";
  const std::string serve =
      "Start Inbound Voice AI Receptionist on SIP UDP 5060\n"
      "\n"
      "Usage: kestrova-voicebot serve [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -p, --port <PORT>  [default: 5060]\n"
      "  -h, --help         Print help\n";
  // The phone option is required, so it has no default to show and its line ends right after the
  // value name. It also stands in the usage line itself, where the optional ones are covered by
  // "[OPTIONS]".
  const std::string send =
      "Send automated Voice OTP blast to destination phone\n"
      "\n"
      "Usage: kestrova-voicebot send-otp --phone <PHONE>\n"
      "\n"
      "Options:\n"
      "  -p, --phone <PHONE>\n"
      "  -h, --help           Print help\n";
  const std::string detect =
      "Inspect incoming audio stream for ElevenLabs/synthetic deepfakes\n"
      "\n"
      "Usage: kestrova-voicebot detect-deepfake [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -e, --entropy <ENTROPY>  [default: 0.85]\n"
      "  -h, --help               Print help\n";
  const std::string demo =
      "Run comprehensive demo of all 13 voice AI and IVR sub-engines\n"
      "\n"
      "Usage: kestrova-voicebot demo\n"
      "\n"
      "Options:\n"
      "  -h, --help  Print help\n";
  // `text` is a reference, so several rows can share one expected string; those strings are
  // declared above the table and must outlive it.
  struct Case {
    std::vector<std::string_view> words;
    const std::string& text;
  };
  // The same page must come from "help serve" and "serve --help". Help also wins over an option
  // already read, as in "serve -p 1 -h", and over a missing required one, as in "send-otp --help".
  const Case cases[] = {
      {{"--help"}, top},
      {{"-h"}, top},
      {{"help"}, top},
      {{"serve", "--help"}, serve},
      {{"serve", "-p", "1", "-h"}, serve},
      {{"help", "serve"}, serve},
      {{"send-otp", "--help"}, send},
      {{"help", "send-otp"}, send},
      {{"detect-deepfake", "-h"}, detect},
      {{"demo", "--help"}, demo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.words));
    const auto got = parse_command_line(PROGRAM, c.words);
    ASSERT_FALSE(got.has_value()) << describe(got->command);
    EXPECT_EQ(got.error().status, 0);
    EXPECT_EQ(got.error().stream, cli::Stream::Out);
    EXPECT_EQ(got.error().text, c.text);
  }
}

// The name is used as given, extension included; parsing does not shorten it or replace it with
// the command's own name.
TEST(ParseCommandLineTest, NamesTheProgramInUsageLinesAsGiven) {
  const std::vector<std::string_view> words = {"demo", "x"};
  const auto got = parse_command_line("kv.exe", words);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "error: unexpected argument 'x' found\n\nUsage: kv.exe demo\n\nFor more information, try '--help'.\n");
}

// Covers both sources of the name and each reason to fall back to the command's own name.
TEST(ProgramNameTest, TakesTheLastPathComponent) {
  struct Case {
    std::optional<std::string_view> argv0;
    std::filesystem::path executable;
    std::string_view name;
  };
  // The first row gives two different paths to show that argv0 wins over the executable. An empty
  // argv0 still counts as given, so its row expects the fallback name and not "voicebot". The
  // bytes C0 AF are an overlong encoding of a slash, which UTF-8 forbids; they are neither a
  // separator nor a usable name.
  const Case cases[] = {
      {"/usr/local/bin/kestrova-voicebot", "/elsewhere/other", "kestrova-voicebot"},
      {"./kv", {}, "kv"},
      {"kv", {}, "kv"},
      {"tools/kv/", {}, "kv"},
      {"tools/kv/.", {}, "kv"},
      {"t\xC3\xA9l\xC3\xA9phone", {}, "t\xC3\xA9l\xC3\xA9phone"},
      {std::nullopt, "/opt/kestrova/bin/voicebot", "voicebot"},
      // No usable file name: the command's own name stands in.
      {"", "/opt/kestrova/bin/voicebot", "kestrova-voicebot"},
      {"/", {}, "kestrova-voicebot"},
      {"tools/..", {}, "kestrova-voicebot"},
      {"/usr/bin/kv\xFF", {}, "kestrova-voicebot"},
#ifndef _WIN32
      // A Windows path is UTF-16, so its name is never invalid UTF-8.
      {std::nullopt, "/opt/bin/\xC0\xAF", "kestrova-voicebot"},
#endif
      {std::nullopt, std::filesystem::path(u8"/opt/bin/t\u00e9l"), "t\xC3\xA9l"},
      {std::nullopt, {}, "kestrova-voicebot"},
  };
  for (const Case& c : cases) {
    // "(none)" keeps a missing argv0 apart from an empty one in the trace.
    SCOPED_TRACE(std::string(c.argv0.value_or("(none)")) + " | " + c.executable.string());
    EXPECT_EQ(program_name(c.argv0, c.executable), c.name);
  }
}

}  // namespace
}  // namespace kestrova::app
