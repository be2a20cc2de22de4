// kestrova-release: makes signing keys, signed update records and signed release feeds, and checks
// releases and feeds as the updater does. Every outcome is printed here: the command's text on
// standard output with status 0, help (0) or a usage error (2) as the parser reports it, or one
// "kestrova-release: error: " line on standard error with status 1.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_line.hpp"
#include "kestrova/system_crypto/system_crypto.hpp"
#include "kestrova/platform/platform.hpp"
#include "release_tool.hpp"
#include "kestrova/text/text.hpp"

namespace {

namespace rt = kestrova::release_tool;
using Output = std::expected<std::string, kestrova::Error>;

constexpr int FAILURE_STATUS = 1;
const kestrova::self_update::CryptoProvider CRYPTO = &kestrova::system_crypto::loaded_crypto;

// A path given on the command line: UTF-8 text. (A std::string converts to a path in the C
// library's locale on Windows, byte by byte, which would spell every non-ASCII letter wrongly.)
std::filesystem::path path_of(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

std::chrono::sys_seconds now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

Output run(const rt::Keygen& keygen) { return rt::generate_key(path_of(keygen.out)); }

Output run(const rt::Record& record) {
  rt::RecordRequest request{.key_file = path_of(record.key), .version = record.version, .download_url = record.url,
                            .release_file = path_of(record.release_file), .mandatory = record.mandatory};
  request.check_version = !record.no_version_check;
  if (record.rollout_days) {
    request.rollout = kestrova::self_update::Rollout{.start = record.rollout_start.value_or(now()),
                                                     .days = *record.rollout_days};
  }
  for (const std::string& entry : record.patches) {
    request.patch_entries.push_back(path_of(entry));
  }
  return rt::make_record(request, CRYPTO);
}

Output run(const rt::Patch& patch) {
  return rt::make_patch_file({.from_release = path_of(patch.from), .url = patch.url, .out = path_of(patch.out),
                              .new_release = path_of(patch.release_file)},
                             CRYPTO);
}

Output run(const rt::Feed& feed) {
  rt::FeedRequest request{.key_file = path_of(feed.key), .valid_for = feed.expires_in};
  request.sequence = feed.sequence;
  if (feed.record_file == rt::STANDARD_INPUT) {
    request.record_json = kestrova::text::read_stream(std::cin);
    request.record_source = "standard input";
  } else if (feed.record_file) {
    auto json = kestrova::text::read_file(path_of(*feed.record_file));
    if (!json) {
      return std::unexpected(json.error());
    }
    request.record_json = std::move(*json);
    request.record_source = *feed.record_file;
  }
  return rt::make_feed(request, now(), CRYPTO);
}

Output run(const rt::Verify& verify) {
  if (verify.feed) {
    const auto envelope = kestrova::text::read_file(path_of(*verify.feed));
    if (!envelope) {
      return std::unexpected(envelope.error());
    }
    return rt::verify_feed(verify.public_key, *envelope, *verify.feed, now(), CRYPTO);
  }
  auto record = kestrova::text::read_file(path_of(*verify.record));
  if (!record) {
    return std::unexpected(record.error());
  }
  if (verify.patch) {
    return rt::verify_release({.public_key = verify.public_key,
                               .record_json = std::move(*record),
                               .record_source = *verify.record,
                               .patch = path_of(*verify.patch),
                               .from_release = path_of(*verify.from)},
                              CRYPTO);
  }
  return rt::verify_release({.public_key = verify.public_key,
                             .record_json = std::move(*record),
                             .record_source = *verify.record,
                             .release_file = path_of(*verify.release_file)},
                            CRYPTO);
}

Output run(const rt::Pubkey& pubkey) { return rt::public_key_of(path_of(pubkey.key)); }

Output run(const rt::Inspect& inspect) { return rt::inspect_release(path_of(inspect.file), CRYPTO); }

// Where a command's output goes instead of standard output, if it was given --out.
std::optional<std::string> out_file(const rt::Record& record) { return record.out; }
std::optional<std::string> out_file(const rt::Feed& feed) { return feed.out; }
std::optional<std::string> out_file(const rt::Keygen&) { return std::nullopt; }
std::optional<std::string> out_file(const rt::Verify&) { return std::nullopt; }
std::optional<std::string> out_file(const rt::Pubkey&) { return std::nullopt; }
std::optional<std::string> out_file(const rt::Inspect&) { return std::nullopt; }
std::optional<std::string> out_file(const rt::Patch&) { return std::nullopt; }  // Its --out is the patch itself.

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::init_process();
  const std::vector<std::string> arguments = kestrova::platform::process_arguments(argc, argv);
  const std::vector<std::string_view> words(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  const auto command = rt::parse_command_line(words);
  if (!command) {
    const auto stream = command.error().stream == kestrova::cli::Stream::Out ? kestrova::platform::Stream::Out
                                                                             : kestrova::platform::Stream::Err;
    kestrova::platform::write_text(stream, command.error().text);
    return command.error().status;
  }
  const Output output = std::visit([](const auto& chosen) { return run(chosen); }, *command);
  const auto failed = [](const kestrova::Error& error) {
    kestrova::platform::write_line(kestrova::platform::Stream::Err,
                                   "kestrova-release: error: " + kestrova::text::console_safe(error.message));
    return FAILURE_STATUS;
  };
  if (!output) {
    return failed(output.error());
  }
  if (const auto out = std::visit([](const auto& chosen) { return out_file(chosen); }, *command)) {
    const auto published = rt::publish_file(path_of(*out), *output + "\n");
    return published ? 0 : failed(published.error());
  }
  // A script that keeps the output must learn when it was lost (a full disk, a closed stream).
  if (const auto written = kestrova::platform::write_output(kestrova::platform::Stream::Out, *output + "\n");
      !written) {
    return failed(kestrova::make_error("cannot write standard output: " + written.error().message));
  }
  return 0;
}
