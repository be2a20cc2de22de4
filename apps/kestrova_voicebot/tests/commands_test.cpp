// End-to-end: the real executable, its output streams and exit statuses.
#include <gtest/gtest.h>

#include <kestrova/build_settings.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "process.hpp"

namespace kestrova::test {
namespace {

// The verdict line with its newline, since the tests compare it with the whole of standard output.
const std::string AUTHENTIC =
    "[+] Deepfake Shield Verdict: HUMAN_VOICE_AUTHENTIC: Natural acoustic micro-jitter & organic vocal tract "
    "verified\n";
// Expected for an entropy below 0.15, down to minus infinity.
const std::string SYNTHETIC =
    "[+] Deepfake Shield Verdict: ALERT_DEEPFAKE_DETECTED: Synthetic phase distortion and zero micro-tremor "
    "detected (ElevenLabs Artifact)\n";

// The full report of a demo run, expected both for `demo` and for no command at all, and again
// when a valid worker count is set. It is compared byte for byte, so a changed word, space or line
// order in the report has to be changed here too.
std::string demo_output() {
  const std::string otp(build_settings::DEMO_OTP);
  return "[*] Initializing Kestrova Enterprise Voice AI & IVR Gateway (13-in-1 Native Core)...\n"
         "[+] Sub-Engine 1: Full-Duplex AI Agent: Session call_ai_8899 active (<150ms). Decoded 320 PCM samples "
         "(Barge-In triggered: false)\n"
         "[+] Sub-Engine 2: IVR Tree: Keypad '1' navigated to Node 'node_sales'\n"
         "[+] Sub-Engine 3: Voice OTP Gateway: Dispatched outbound call to +910000000001 -> Spoken digits: 'Apka "
         "OTP hai " + otp + "'\n"
         "[+] Sub-Engine 4: Live Whisperer HUD: Detected PriceTooHigh (Confidence: 0.95) -> Immediate Counter: "
         "'Sir, I completely understand budget is important. But our kestrova solution eliminates cloud recurring "
         "fees forever, paying for itself in under 3 months. May I show you the exact ROI breakdown?'\n"
         "[+] Sub-Engine 5: Voice Authenticity: HUMAN_VOICE_AUTHENTIC: Natural acoustic micro-jitter & organic "
         "vocal tract verified\n"
         "[+] Sub-Engine 6: Voicemail Transcriber: Converted 45s audio from +919123456789 into text -> Dispatched "
         "webhook and WhatsApp alert\n"
         "[+] Sub-Engine 7: Vernacular Survey Bot: Dispatched citizen survey to +919988776655 in language 'Hindi' "
         "(100% On-Device Neural Model)\n"
         "[+] Sub-Engine 8: COD Order Bot: Call dispatched for Order ORD-9021 (\u20b92499.00) -> 'Order Confirm "
         "karne ke liye 1 dabayein' (RTO reduced by 35%)\n"
         "[+] Sub-Engine 9: Legal Audit: COMPLIANT: All statutory legal disclosures spoken within initial 30 "
         "seconds\n"
         "[+] Sub-Engine 10: Voice Concierge: Table for 4 guests confirmed at The Royal Haveli for Kiran Vadhe at "
         "8:00 PM Tonight (Saved directly to local POS)\n"
         "[+] Sub-Engine 11: Loopback Hijacker: Zero-latency system audio captured from Google Meet -> "
         "Transcribing in real time without bot joining meeting\n"
         "[+] Sub-Engine 12: Radio Broadcast Screener: Emergency DUMP triggered! Flushed 7s audio buffer for "
         "Caller Caller_902 before reaching transmitter\n"
         "[+] Sub-Engine 13: CDR Webhook Hub: Call call_ai_8899 emitted to CRM with complete sentiment and audio "
         "recording link\n"
         "\n"
         "\u2705 [VERIFIED] All 13 Voice AI & IVR Sub-Engines Operational in Sub-Millisecond Native Core.\n";
}

// Text without a newline comes back whole, as find then gives npos and substr takes everything.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The last line without its newline: "a\nb\n" gives "b". One final newline is dropped, so text
// that ends in a blank line gives an empty string.
std::string last_line(const std::string& text) {
  // With the final newline left in, rfind would stop at it and the result would be empty.
  const std::string trimmed = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  // For a single line rfind gives npos, and npos + 1 wraps to 0, so the whole line is returned.
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST(CommandsTest, SucceedWithTheirReportOnStandardOutput) {
  // Ends in a space, so the empty phone number below is expected to leave two spaces before the
  // arrow.
  const std::string otp_line = "[+] Voice OTP Gateway: Dispatched outbound call to ";
  struct Case {
    // The arguments after the program's name, which run_voicebot puts in front.
    std::vector<std::string> words;
    std::string out;
  };
  // The two phone numbers differ by the plus sign alone, yet expect different codes: DEMO_OTP
  // belongs to the exact text with the plus. An empty number is accepted and gets DEFAULT_OTP. A
  // negative entropy is attached with an equals sign here, because as a separate word it is a
  // usage error. NaN counts as authentic, which is what a less-than test against the threshold
  // gives, as any such comparison with NaN is false.
  const Case cases[] = {
      {{}, demo_output()},
      {{"demo"}, demo_output()},
      {{"detect-deepfake"}, AUTHENTIC},
      {{"detect-deepfake", "-e", "0.1"}, SYNTHETIC},
      {{"detect-deepfake", "--entropy=-0.5"}, SYNTHETIC},
      {{"detect-deepfake", "-e", "0.15"}, AUTHENTIC},  // The threshold itself is authentic.
      {{"detect-deepfake", "-e", "0.14999999"}, SYNTHETIC},
      {{"detect-deepfake", "-e", "NaN"}, AUTHENTIC},
      {{"detect-deepfake", "-e=-inf"}, SYNTHETIC},
      {{"send-otp", "-p", "+910000000001"},
       otp_line + "+910000000001 -> Spoken digits: 'Apka OTP hai " + std::string(build_settings::DEMO_OTP) + "'\n"},
      {{"send-otp", "--phone", "910000000001"},
       otp_line + "910000000001 -> Spoken digits: 'Apka OTP hai " + std::string(build_settings::DEFAULT_OTP) +
           "'\n"},
      {{"send-otp", "-p", ""},
       otp_line + " -> Spoken digits: 'Apka OTP hai " + std::string(build_settings::DEFAULT_OTP) + "'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const ProcessResult result = run_voicebot(c.words);
    // Checked apart from the status, so that an end by a signal can't pass as success.
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// Compares the first and last lines of the message and leaves the usage and hints between them
// free to change. Standard output has to stay empty, so a script reading it gets no part of an
// error.
TEST(CommandsTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> words;
    std::string first;
  };
  // 65536 is the first number past the port range. A word that starts with a dash is read as
  // options, not as the value before it: `-e -0.5` is refused at '-0', the first short option in
  // it. An option given before its subcommand is refused too, as in `-p 80 serve`.
  const Case cases[] = {
      {{"serve", "-p", "65536"}, "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"serve", "--port", "5060x"}, "error: invalid value '5060x' for '--port <PORT>': invalid digit found in string"},
      {{"serve", "-p", "-1"}, "error: unexpected argument '-1' found"},
      {{"serve", "-p", "1", "--port=2"}, "error: the argument '--port <PORT>' cannot be used multiple times"},
      {{"serve", "-p"}, "error: a value is required for '--port <PORT>' but none was supplied"},
      {{"send-otp"}, "error: the following required arguments were not provided:"},
      {{"detect-deepfake", "-e", "-0.5"}, "error: unexpected argument '-0' found"},
      {{"detect-deepfake", "-e", ""}, "error: invalid value '' for '--entropy <ENTROPY>': cannot parse float from empty string"},
      {{"demo", "now"}, "error: unexpected argument 'now' found"},
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"-p", "80", "serve"}, "error: unexpected argument '-p' found"},
      {{"serv"}, "error: unrecognized subcommand 'serv'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const ProcessResult result = run_voicebot(c.words);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(first_line(result.err), c.first);
    EXPECT_EQ(last_line(result.err), "For more information, try '--help'.");
  }
}

TEST(CommandsTest, HelpGoesToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> words;
    std::string first;
    // Looked for with a newline on both sides, so it has to be a complete line after the first
    // one, not a part of a longer line.
    std::string usage;
  };
  const Case cases[] = {
      {{"--help"}, "Kestrova Enterprise Voice AI & IVR Gateway (13-in-1 Bland AI & Twilio Killer)",
       "Usage: kestrova-voicebot [COMMAND]"},
      {{"serve", "--help"}, "Start Inbound Voice AI Receptionist on SIP UDP 5060",
       "Usage: kestrova-voicebot serve [OPTIONS]"},
      {{"help", "serve"}, "Start Inbound Voice AI Receptionist on SIP UDP 5060",
       "Usage: kestrova-voicebot serve [OPTIONS]"},
      {{"send-otp", "-h"}, "Send automated Voice OTP blast to destination phone",
       "Usage: kestrova-voicebot send-otp --phone <PHONE>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const ProcessResult result = run_voicebot(c.words);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(first_line(result.out), c.first);
    EXPECT_NE(result.out.find("\n" + c.usage + "\n"), std::string::npos) << result.out;
  }
}

TEST(CommandsTest, UsageLinesNameTheExecutableFile) {
  // Goes through run_process because run_voicebot fixes argument zero. The file started is still
  // the voicebot, but argument zero is /opt/tools/gateway, and the usage line has to show just its
  // last part. The stray "x" is what makes `demo` fail and print its usage.
  const ProcessResult result = run_process(voicebot_path(), {"/opt/tools/gateway", "demo", "x"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("\nUsage: gateway demo\n"), std::string::npos) << result.err;
}

// Status 3 keeps a bad setting apart from a usage error, which ends with 2. The demo must not have
// printed anything by then.
TEST(CommandsTest, BadWorkerCountEndsWithOneLineAndItsOwnStatus) {
  // The list holds plain character pointers; the std::string loop variable converts each one, so
  // the + below joins text. The empty value is a variable that is set but blank, and it is refused
  // like the others.
  for (const std::string value : {"0", "-2", "many", ""}) {
    SCOPED_TRACE(value);
    ProcessOptions options;
    options.environment = {"KESTROVA_WORKER_THREADS=" + value};
    const ProcessResult result = run_voicebot({"demo"}, options);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: invalid KESTROVA_WORKER_THREADS value '" + value +
                              "': expected a positive integer\n");
  }
  // The same variable with a valid count gives the usual report, which shows that the failures
  // above come from the values and not from setting the variable.
  ProcessOptions two_workers;
  two_workers.environment = {"KESTROVA_WORKER_THREADS=2"};
  const ProcessResult fine = run_voicebot({"demo"}, two_workers);
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.out, demo_output());
}

}  // namespace
}  // namespace kestrova::test
