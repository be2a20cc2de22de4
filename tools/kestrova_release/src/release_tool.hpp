// The publisher's side of a release: signing keys, signed update records and signed release feeds,
// and the updater's own checks run over a release file or a feed before it is published. Records,
// digests, signature checks and feed envelopes are the updater's code (libs/self_update); only
// making keys and signatures is the tool's own (signing_key.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/error/error.hpp"
#include "kestrova/release_format/crypto.hpp"
#include "kestrova/release_format/update_metadata.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova::release_tool {

// Refuses a version that the build setting KESTROVA_VERSION would refuse: anything but decimal
// numbers joined by single dots ("0.2.0", "12"). The error is the reason, without the version.
std::expected<void, std::string> check_release_version(std::string_view version);

// Refuses an address that the updater's transport rule refuses (https://, or plain http:// to
// 127.0.0.1 or localhost only). The error is the reason, without the address.
std::expected<void, std::string> check_release_url(std::string_view url, const self_update::CryptoProvider& crypto);

// Refuses a text that is not an Ed25519 public key as the updater takes one: 64 hex digits that
// encode a curve point of large order. The error is the reason, without the text.
std::expected<void, std::string> check_public_key(std::string_view public_key_hex,
                                                  const self_update::CryptoProvider& crypto);

// Writes a new private key to `key_file`: its 32-byte seed as 64 hex digits and a line break, in a
// file readable and writable by its owner only. The key appears whole or not at all, and never
// replaces anything that exists at `key_file`. Returns the public key as 64 hex digits.
std::expected<std::string, Error> generate_key(const std::filesystem::path& key_file,
                                               platform::FileSystem& files = platform::real_file_system());

// The public key of the private key in `key_file`, as 64 hex digits.
std::expected<std::string, Error> public_key_of(const std::filesystem::path& key_file);

// Puts `text` at `file` so that a reader (a web server publishing it) never sees part of it: written
// in full to a temporary file in the same folder, made exclusively and flushed, then renamed over
// `file`. Readable by all (0644): records and feeds are public. On failure `file` is as it was.
std::expected<void, Error> publish_file(const std::filesystem::path& file, std::string_view text,
                                        platform::FileSystem& files = platform::real_file_system());

struct RecordRequest {
  std::filesystem::path key_file;
  std::string version;
  std::string download_url;
  std::filesystem::path release_file;
  bool mandatory = false;
  std::optional<self_update::Rollout> rollout = {};  // None: every install takes it at once.
  std::vector<std::filesystem::path> patch_entries = {};  // Files with an entry that make_patch_file printed.
  // The file's embedded version must be `version` (off for files of other programs).
  bool check_version = true;
};

// The update record of a release, as JSON: `sha256` is the release file's digest text and
// `signature_hex` the key's signature over exactly that text, and `patches` the entries of
// `patch_entries`. Refuses a version, an address or a release size that the updater would refuse,
// and an entry that is not well formed or whose address the updater would refuse.
std::expected<std::string, Error> make_record(const RecordRequest& request,
                                              const self_update::CryptoProvider& crypto);

struct PatchRequest {
  std::filesystem::path from_release;
  std::string url;
  std::filesystem::path out;
  std::filesystem::path new_release;
};

// Writes the patch that makes `new_release` from `from_release` to `out` (replacing a file there),
// once it has been decoded back to `new_release` exactly, and returns its entry for the record as
// JSON. Refuses an address the updater would refuse, and releases past its size limit.
std::expected<std::string, Error> make_patch_file(const PatchRequest& request,
                                                  const self_update::CryptoProvider& crypto,
                                                  platform::FileSystem& files = platform::real_file_system());

struct FeedRequest {
  std::filesystem::path key_file;
  std::chrono::days valid_for{7};
  std::optional<std::string> record_json = {};  // None: the feed offers no release.
  std::string record_source = {};               // Names the record in messages: its file, or standard input.
  std::optional<std::uint64_t> sequence = {};   // None: the signing time, in seconds since 1970.
};

// The signed release feed (a DSSE envelope) whose statement offers the record, or nothing, and
// expires `valid_for` after `now`. The record is checked first as the updater would take it, and
// its signature must verify with the feed's key, which is also the key the updater trusts.
std::expected<std::string, Error> make_feed(const FeedRequest& request, std::chrono::sys_seconds now,
                                            const self_update::CryptoProvider& crypto);

struct ReleaseCheck {
  std::string public_key;  // The key the updater is built with, 64 hex digits.
  std::string record_json;
  std::string record_source;  // Names the record in messages.
  std::filesystem::path release_file = {};  // Unless `patch` is set.
  // The release is what this patch of the record makes from `from_release`.
  std::optional<std::filesystem::path> patch = {};
  std::filesystem::path from_release = {};
};

// Runs the updater's checks of a downloaded release over the file and its record, in the
// updater's order: address, size, digest, signature, and the swap's own digest check. Returns
// a line saying what was verified and a second with the file's embedded version, or the updater's
// own message for the first check that fails.
// With a patch: the record must have an entry from `from_release` whose digest and size are the
// patch file's, and the checks run over what the patch makes.
std::expected<std::string, Error> verify_release(const ReleaseCheck& check,
                                                 const self_update::CryptoProvider& crypto);

// What a release file is, without a record: its embedded version ("none" without one), its system
// (system_name), its size and its SHA-256, one "name: value" line each.
std::expected<std::string, Error> inspect_release(const std::filesystem::path& file,
                                                  const self_update::CryptoProvider& crypto);

// Opens a feed envelope as the updater's release check does (envelope, payload type, signature
// with `public_key`, statement, expiry at `now`) and returns its statement as JSON. The refusals
// are the updater's, except for a text that is no JSON at all (`source` names it).
std::expected<std::string, Error> verify_feed(std::string_view public_key, std::string_view envelope_json,
                                              std::string_view source, std::chrono::sys_seconds now,
                                              const self_update::CryptoProvider& crypto);

}  // namespace kestrova::release_tool
