/*
 * Makes key files, patches, signed records and signed feeds, and checks them, each command
 * returning either the text to print or an Error. Steps run in order and the first failure goes
 * straight back, so a record or feed is signed only after its inputs have passed. The pieces build
 * on each other: the entry text from make_patch_file is read back by make_record, whose signed
 * record make_feed checks again and seals into a feed. Signing commands get their key through
 * read_key, which wipes the secret text it read. Files with secrets or finished output are written
 * under a staging name first.
 */
#include "release_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrova/release_format/embedded_version.hpp"
#include "kestrova/release_format/digest_and_signature.hpp"
#include "kestrova/release_format/release_checks.hpp"
#include "kestrova/release_format/hex.hpp"
#include "kestrova/release_format/json_document.hpp"
#include "kestrova/release_format/release_checks.hpp"
#include "kestrova/release_format/signed_feed.hpp"
#include "kestrova/patch_codec/patch_codec.hpp"
#include "signing_key.hpp"
#include "kestrova/text/text.hpp"
#include "kestrova/release_format/transport_rule.hpp"
#include "kestrova/release_format/update_metadata.hpp"

namespace kestrova::release_tool {
namespace {

namespace fs = std::filesystem;
using self_update::CryptoProvider;
using self_update::UpdateMetadata;

// Read and write for the owner, nothing for anyone else. generate_key sets it when it creates the
// staging file, and the hard link made from that file shares the mode.
constexpr std::uint32_t OWNER_ONLY = 0600;
// The owner may write and everyone may read; used for patches and published output, not for keys.
constexpr std::uint32_t READABLE_BY_ALL = 0644;
constexpr std::size_t PUBLIC_KEY_BYTES = 32;

// The span borrows the text and copies nothing, so the string behind it must outlive every use of
// the result.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// The cast is needed because to_hex takes std::uint8_t while signatures arrive as std::byte; both
// view the same bytes, and nothing is copied before to_hex.
std::string hex_of(std::span<const std::byte> bytes) {
  return self_update::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Shared by the first check and the failed hard link in generate_key, so the user reads the same
// words whichever of them finds the name taken.
Error already_exists(const fs::path& path) {
  return make_error(fmt::format("{} already exists; not overwriting it", path.string()));
}

// Far more than the 65 bytes keygen writes: a larger file is no key of ours, and is not read on.
constexpr std::size_t MAX_KEY_FILE_BYTES = 64 * 1024;
// The read bits of the group (0040) and of all others (0004). Mode 0640 leaves 0040 and warns;
// mode 0600 leaves 0 and stays quiet.
constexpr std::uint32_t READABLE_BY_OTHERS = 0044;

// Says on standard error when users other than the owner may read the key file: it still signs,
// but whoever reads it can sign releases too. Windows files have no such bits to look at.
void warn_if_others_may_read(const fs::path& key_file) {
#if !defined(_WIN32)
  // When the mode cannot be read there is no warning and no error, and the key is still used.
  const auto mode = platform::real_file_system().permissions(key_file);
  if (mode && (*mode & READABLE_BY_OTHERS) != 0) {
    // The mask 07777 drops the file type bits, so mode 0644 prints as 0644. The path is passed
    // through console_safe here because this line goes directly to the console, not back to main
    // as an Error.
    platform::write_line(platform::Stream::Err,
                         fmt::format("kestrova-release: warning: {} may be read by other users (mode {:04o}); a "
                                     "signing key should be readable by its owner only (chmod 600)",
                                     text::console_safe(key_file.string()), *mode & 07777));
  }
#else
  (void)key_file;
#endif
}

// Turns the hex text of a key file into a signing key. Both the text and the decoded seed are
// secrets, so every return after a successful read must wipe whichever of them exists by then; a
// new early return has to do the same.
std::expected<SigningKey, Error> read_key(const fs::path& key_file) {
  // Asking for one byte above the limit lets the check below tell a file of exactly 65536 bytes,
  // which passes, from a longer one.
  auto text = text::read_file(key_file, MAX_KEY_FILE_BYTES + 1);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  if (text->size() > MAX_KEY_FILE_BYTES) {
    wipe(*text);
    return fail(fmt::format("{} is not a key file written by keygen: it is larger than 64 KiB", key_file.string()));
  }
  warn_if_others_may_read(key_file);
  // This view points into the text buffer, so it must not be used once that buffer is wiped. Only
  // line ends at the tail are cut: the 65 bytes keygen writes become 64 digits, and a file saved
  // with \r\n works too. Spaces are left in place.
  std::string_view digits = *text;
  while (digits.ends_with('\n') || digits.ends_with('\r')) {
    digits.remove_suffix(1);
  }
  auto seed = self_update::from_hex(digits);
  // Wiped before the result is looked at, so that good and bad files are both covered.
  wipe(*text);
  // Valid hex of the wrong length decodes without an error, hence the separate size test. Such
  // bytes may still be part of a real key, so they are wiped as well.
  if (!seed || seed->size() != SEED_BYTES) {
    if (seed) {
      wipe(*seed);
    }
    return fail(fmt::format("{} is not a key file written by keygen", key_file.string()));
  }
  // The fixed-size span does not check its length; the size test above is what keeps it from
  // reaching past the end of the seed. The seed may be wiped only after the key has been made from
  // it.
  auto key = SigningKey::from_seed(std::span<const std::uint8_t, SEED_BYTES>(seed->data(), SEED_BYTES));
  wipe(*seed);
  return key;
}

// The record in `json`, read as the updater reads one. The JSON reader's own words never reach
// the user: they name the library, not the fault in the file.
std::expected<UpdateMetadata, Error> read_record(std::string_view json, std::string_view source) {
  const auto document = self_update::read_json(json);
  if (!document) {
    return fail(fmt::format("{} is not an update record: it is not valid JSON", source));
  }
  // Text that is JSON but no record keeps the reader's reason in the message, unlike the parse
  // error above, which is dropped.
  auto record = self_update::read_update_metadata(*document, document->root);
  if (!record) {
    return fail(fmt::format("{} is not an update record: {}", source, record.error().message));
  }
  return record;
}

// The size of the release file, when the system can tell it; a file it cannot tell the size of is
// left for the read to report.
std::optional<std::uintmax_t> size_of(const fs::path& file) {
  // With an error code, file_size does not throw, so a missing file or a folder ends as an empty
  // result instead of an exception.
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) {
    return std::nullopt;
  }
  return size;
}

// A release file within the updater's limit, whole.
std::expected<std::string, Error> read_release(const fs::path& file) {
  // Checked before the read, so a file known to be too large is never loaded into memory. A size
  // equal to the limit passes.
  if (const auto size = size_of(file); size && *size > self_update::MAX_UPDATE_BYTES) {
    return fail(fmt::format("{} has {} bytes; the updater downloads at most {}", file.string(), *size,
                            self_update::MAX_UPDATE_BYTES));
  }
  return text::read_file(file);
}

// The patch entry in `file`, as `patch` printed it, with an address the updater would fetch.
std::expected<self_update::PatchEntry, Error> read_patch_entry_file(const fs::path& file,
                                                                   const CryptoProvider& crypto) {
  const auto json = text::read_file(file);
  if (!json) {
    return std::unexpected(json.error());
  }
  const auto document = self_update::read_json(*json);
  if (!document) {
    return fail(fmt::format("{} is not a patch entry: it is not valid JSON", file.string()));
  }
  auto entry = self_update::read_patch_entry(document->root);
  if (!entry) {
    return fail(fmt::format("{} is not a patch entry: {}", file.string(), entry.error()));
  }
  // Checked here so that the message can name both the entry's file and its address before the
  // entry gets into a record.
  if (auto address = check_release_url(entry->url, crypto); !address) {
    return fail(fmt::format("{}: url \"{}\": {}", file.string(), entry->url, address.error()));
  }
  // The reader's result carries a plain string as its error while this function returns an Error,
  // so the entry itself is moved out into a result of the other type.
  return std::move(*entry);
}

// What `patch` makes from `base`, at most the updater's limit.
std::expected<std::string, Error> apply_patch_bytes(std::string_view base, std::string_view patch) {
  // The size is taken from the patch under the updater's limit before any memory is set aside for
  // the result.
  const auto size = patch_codec::patched_size(bytes_of(patch), self_update::MAX_UPDATE_BYTES);
  if (!size) {
    return std::unexpected(size.error());
  }
  // apply_patch writes into a span, which cannot grow, so the buffer must have its full size
  // beforehand.
  std::string made(static_cast<std::size_t>(*size), '\0');
  auto applied = patch_codec::apply_patch(bytes_of(base), bytes_of(patch), std::as_writable_bytes(std::span(made)));
  if (!applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return made;
}

}  // namespace

// Walks the text from dot to dot and wants at least one digit in every piece. "0.2.0" gives "0",
// "2" and "0" and passes; "1..2" has an empty middle piece, "v1.0" starts with a letter, and the
// empty text has one empty piece, so all three are refused. The error is bare text, and callers
// put the field's name before it.
std::expected<void, std::string> check_release_version(std::string_view version) {
  // The rule of KESTROVA_VERSION in cmake/settings.cmake: ^[0-9]+(\.[0-9]+)*$.
  for (std::size_t start = 0;;) {
    const std::size_t dot = version.find('.', start);
    // Without a further dot the count stays npos, which takes everything up to the end.
    const std::string_view number = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(std::string("expected decimal numbers joined by single dots, such as 0.2.0"));
    }
    if (dot == std::string_view::npos) {
      return {};
    }
    // After a final dot, as in "1.", start equals the length. substr accepts that position and
    // yields an empty piece, which the next round refuses.
    start = dot + 1;
  }
}

// A crypto library that does not load is passed on as a null module and becomes an error only when
// the address is then refused. In that case the load failure is reported, since the refusal may
// come from it and not from the address.
std::expected<void, std::string> check_release_url(std::string_view url, const CryptoProvider& crypto) {
  const auto module = crypto();
  if (self_update::transport_allowed(url, module ? *module : nullptr)) {
    return {};
  }
  if (!module) {
    return std::unexpected(fmt::format("cannot check the address: {}", module.error().message));
  }
  return std::unexpected(
      std::string("the updater fetches only https:// addresses, and plain http:// ones from 127.0.0.1 or localhost"));
}

// Looks at the shape first, so a mistyped key is reported without loading the crypto library. The
// 64 digits must decode to 32 bytes, which the fixed-size span further down relies on.
std::expected<void, std::string> check_public_key(std::string_view public_key_hex, const CryptoProvider& crypto) {
  const auto key = self_update::from_hex(public_key_hex);
  if (!key || key->size() != PUBLIC_KEY_BYTES) {
    return std::unexpected(std::string("expected 64 hexadecimal digits"));
  }
  const auto module = crypto();
  if (!module) {
    return std::unexpected(fmt::format("cannot check the key: {}", module.error().message));
  }
  if (!(*module)->is_valid_ed25519_point(
          std::span<const std::uint8_t, PUBLIC_KEY_BYTES>(key->data(), PUBLIC_KEY_BYTES))) {
    return std::unexpected(std::string("not an Ed25519 public key (not a canonical curve point of large order)"));
  }
  return {};
}

// Writes a new secret seed to key_file and returns only the public half for printing. A name that
// is already taken is an error and its file is kept.
std::expected<std::string, Error> generate_key(const fs::path& key_file, platform::FileSystem& files) {
  // Only an early answer that saves making a key for nothing. What really decides whether the name
  // is free is the hard link below.
  if (files.exists(key_file)) {
    return std::unexpected(already_exists(key_file));
  }
  const auto key = SigningKey::generate();
  if (!key) {
    return std::unexpected(key.error());
  }
  // The key is written in full under a name of its own, then given its real name by a hard link:
  // a link never replaces a name that exists, so a file that appeared in the meantime is kept, and
  // nobody ever sees a half-written key. The staging file is made exclusively: whatever another
  // user planted at its foreseeable name (a file, a link to one) is neither followed nor written,
  // so it never receives the secret.
  const fs::path folder = key_file.has_parent_path() ? key_file.parent_path() : fs::path(".");
  // Staged in the same folder because a hard link cannot cross file systems. For release.key and
  // process 4711 the name is .release.key.4711.new, so two runs at once do not share it.
  const fs::path staging = folder / fmt::format(".{}.{}.new", key_file.filename().string(), platform::process_id());
  std::string text = key->seed_hex() + "\n";
  const auto written = files.create_file(staging, bytes_of(text), OWNER_ONLY, platform::Durability::FlushedToDisk);
  // The text holds the secret, so it is wiped before the outcome is examined and both paths are
  // covered.
  wipe(text);
  if (!written) {
    if (!platform::is_already_there(written.error())) {
      static_cast<void>(files.remove(staging));  // Ours, partly written; a planted entry stays.
    }
    return fail(fmt::format("cannot create {}: {}", key_file.string(), written.error().message), written.error());
  }
  const auto linked = files.hard_link(staging, key_file);
  // After a successful link both names lead to one file, so this drops a name and keeps the key.
  // After a failed link it deletes the only file with the secret. The result of the link has to be
  // kept until this is done.
  static_cast<void>(files.remove(staging));
  if (!linked) {
    // The name was free at the start and has been taken since, so the user gets the same message
    // as for the first check.
    if (platform::is_already_there(linked.error())) {
      return std::unexpected(already_exists(key_file));
    }
    return fail(fmt::format("cannot create {}: {}", key_file.string(), linked.error().message), linked.error());
  }
  // The key's bytes are on disk already; flushing its name too is worth trying, not failing over.
  static_cast<void>(files.sync_directory(folder));
  return key->public_key_hex();
}

// Writes the text under a temporary name and renames it to the real one. Nothing touches the real
// name before the rename, so a failed write leaves an earlier file as it was. Unlike generate_key,
// it does not refuse when the file exists.
std::expected<void, Error> publish_file(const fs::path& file, std::string_view text, platform::FileSystem& files) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // In the target's own folder, so that the rename stays within one file system.
  const fs::path temporary = folder / fmt::format(".{}.{}.tmp", file.filename().string(), platform::process_id());
  const auto failed = [&](const Error& error) {
    return fail(fmt::format("cannot write {}: {}", file.string(), error.message), error);
  };
  // Whatever has the temporary name goes first (an entry, never what a link there points to).
  if (auto cleared = files.remove(temporary); !cleared && !platform::is_not_found(cleared.error())) {
    return failed(cleared.error());
  }
  // If something else has taken the temporary name since the removal above, creation fails and
  // that entry is left alone, because it is not ours. After any other failure the partial file is
  // removed.
  if (auto written = files.create_file(temporary, bytes_of(text), READABLE_BY_ALL, platform::Durability::FlushedToDisk);
      !written) {
    if (!platform::is_already_there(written.error())) {
      static_cast<void>(files.remove(temporary));
    }
    return failed(written.error());
  }
  if (auto renamed = files.rename(temporary, file); !renamed) {
    static_cast<void>(files.remove(temporary));
    return failed(renamed.error());
  }
  static_cast<void>(files.sync_directory(folder));  // The rename is done; its durability is a bonus.
  return {};
}

// The key file holds only the seed, so the public key is derived from it each time, with the same
// checks and warning as for signing.
std::expected<std::string, Error> public_key_of(const fs::path& key_file) {
  const auto key = read_key(key_file);
  if (!key) {
    return std::unexpected(key.error());
  }
  return key->public_key_hex();
}

// Cheap checks of the version and address come first, then the key and the patch entries, and only
// then is the release file read, so simple mistakes show up before the large read. The signature
// is made last, over a file that has passed every check.
std::expected<std::string, Error> make_record(const RecordRequest& request, const CryptoProvider& crypto) {
  if (auto version = check_release_version(request.version); !version) {
    return fail(fmt::format("version \"{}\": {}", request.version, version.error()));
  }
  if (auto address = check_release_url(request.download_url, crypto); !address) {
    return fail(fmt::format("address \"{}\": {}", request.download_url, address.error()));
  }
  const auto key = read_key(request.key_file);
  if (!key) {
    return std::unexpected(key.error());
  }
  std::vector<self_update::PatchEntry> patches;
  // Entries keep the order they were given in, and the first bad one ends the command.
  for (const fs::path& file : request.patch_entries) {
    auto entry = read_patch_entry_file(file, crypto);
    if (!entry) {
      return std::unexpected(std::move(entry.error()));
    }
    patches.push_back(std::move(*entry));
  }
  const auto release = read_release(request.release_file);
  if (!release) {
    return std::unexpected(release.error());
  }
  // What the updater would download and then never take, or take under a wrong label: an update
  // whose file says another version is downloaded again by every copy of that version.
  if (release->empty()) {
    return fail(fmt::format("{} is empty", request.release_file.string()));
  }
  const auto info = self_update::read_executable_info(bytes_of(*release));
  if (info.system != self_update::ExecutableSystem::LinuxX86_64 &&
      info.system != self_update::ExecutableSystem::WindowsX64) {
    return fail(fmt::format("{} is not an x86-64 Linux or x64 Windows executable", request.release_file.string()));
  }
  // The versions are compared as text, so a file that says 1.2 does not match 1.2.0. A file
  // without a version compares as different too, which is why that case is split off before the
  // version is dereferenced.
  if (request.check_version && info.version != request.version) {
    if (!info.version) {
      return fail(fmt::format("{} carries no version, not {} (--no-version-check for a file of another program)",
                              request.release_file.string(), request.version));
    }
    return fail(fmt::format("{} is version {}, not {}", request.release_file.string(), *info.version, request.version));
  }
  auto digest = self_update::sha256_hex(crypto, bytes_of(*release));
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  // The signature covers the digest's 64 hex characters as text, not the 32 bytes they stand for,
  // and make_feed verifies it over that same text. It must be computed before the digest is moved
  // into the record below.
  const std::string signature = hex_of(key->sign(bytes_of(*digest)));
  return self_update::update_metadata_json(
      UpdateMetadata{.version_available = request.version, .download_url = request.download_url,
                     .sha256 = std::move(*digest), .signature_hex = signature, .mandatory = request.mandatory,
                     .rollout = request.rollout,
                     .patches = std::move(patches)});
}

// Has two results: the patch goes to request.out, and the returned text is its entry, which
// make_record later reads from a file.
std::expected<std::string, Error> make_patch_file(const PatchRequest& request, const CryptoProvider& crypto,
                                                  platform::FileSystem& files) {
  if (auto address = check_release_url(request.url, crypto); !address) {
    return fail(fmt::format("address \"{}\": {}", request.url, address.error()));
  }
  const auto base = read_release(request.from_release);
  if (!base) {
    return std::unexpected(base.error());
  }
  const auto release = read_release(request.new_release);
  if (!release) {
    return std::unexpected(release.error());
  }
  const auto patch = patch_codec::make_patch(bytes_of(*base), bytes_of(*release));
  if (!patch) {
    return std::unexpected(patch.error());
  }
  const std::string_view patch_text(reinterpret_cast<const char*>(patch->data()), patch->size());
  // Decoded back as the updater will decode it, before anyone can publish it.
  const auto made = apply_patch_bytes(*base, patch_text);
  // A patch that does not decode and one that decodes to other bytes end in the same error, and in
  // both cases nothing has been written yet.
  if (!made || *made != *release) {
    return fail(fmt::format("the patch from {} does not make {} again", request.from_release.string(),
                            request.new_release.string()));
  }
  if (auto written = files.write_file(request.out, *patch, READABLE_BY_ALL, platform::Durability::FlushedToDisk); !written) {
    return fail(fmt::format("cannot write {}: {}", request.out.string(), written.error().message), written.error());
  }
  // The first digest names the release the patch starts from; the second, like the size, describes
  // the patch file and not the release it makes. release_from_patch looks for exactly these
  // values.
  auto from_sha256 = self_update::sha256_hex(crypto, bytes_of(*base));
  auto sha256 = self_update::sha256_hex(crypto, *patch);
  if (!from_sha256 || !sha256) {
    return std::unexpected(!from_sha256 ? from_sha256.error() : sha256.error());
  }
  return self_update::patch_entry_json(self_update::PatchEntry{
      .from_sha256 = std::move(*from_sha256), .url = request.url, .sha256 = std::move(*sha256), .size = patch->size()});
}

// The record is optional: without one, statement.update stays unset and the feed carries only its
// expiry and sequence.
std::expected<std::string, Error> make_feed(const FeedRequest& request, std::chrono::sys_seconds now,
                                            const CryptoProvider& crypto) {
  const auto key = read_key(request.key_file);
  if (!key) {
    return std::unexpected(key.error());
  }
  // Each feed signed later gets a higher sequence without the publisher keeping count.
  const auto signing_time = static_cast<std::uint64_t>(std::max<std::int64_t>(now.time_since_epoch().count(), 0));
  // The default sequence is the signing time in seconds since 1970, held at 0 or above because a
  // negative count would turn into a huge unsigned number. Signed at 1700000000 and valid for 7
  // days (604800 seconds), a feed expires at 1700604800 with sequence 1700000000. A sequence given
  // in the request is used as it is.
  self_update::FeedStatement statement{.expires = now + request.valid_for,
                                       .sequence = request.sequence.value_or(signing_time)};
  if (request.record_json) {
    auto record = read_record(*request.record_json, request.record_source);
    if (!record) {
      return std::unexpected(std::move(record.error()));
    }
    const std::string_view source = request.record_source;
    // The record may have been edited or made elsewhere, so the version and address are checked
    // again by the rules make_record uses.
    if (auto version = check_release_version(record->version_available); !version) {
      return fail(fmt::format("{}: version_available \"{}\": {}", source, record->version_available, version.error()));
    }
    if (auto address = check_release_url(record->download_url, crypto); !address) {
      return fail(fmt::format("{}: download_url \"{}\": {}", source, record->download_url, address.error()));
    }
    // Must come before the signature check below, which dereferences this optional value.
    if (!record->signature_hex) {
      return fail(fmt::format("{}: the record is not signed, and the updater takes only signed releases", source));
    }
    // The updater would pass over such an entry; the publisher is told instead.
    if (!record->ignored_patches.empty()) {
      return fail(fmt::format("{}: {}", source, record->ignored_patches.front().reason));
    }
    // The updater checks the record with the key it checks the feed with: a record signed with
    // any other key would be offered and then refused.
    const auto signed_by_us = self_update::verify_update_signature(crypto, key->public_key_hex(),
                                                                   bytes_of(record->sha256), *record->signature_hex);
    if (!signed_by_us) {
      return fail(fmt::format("{}: the record's signature does not verify with the key in {}: {}", source,
                              request.key_file.string(), signed_by_us.error().message));
    }
    // Moved only after the last check that reads the record. The source name used in the messages
    // belongs to the request, so it is not affected.
    statement.update = std::move(*record);
  }
  const auto statement_json = self_update::feed_statement_json(statement);
  if (!statement_json) {
    return std::unexpected(statement_json.error());
  }
  // seal_feed chooses the bytes to sign and calls back for the signature. The callback holds the
  // key by reference, so it must not be kept beyond this call.
  return self_update::seal_feed(
      *statement_json, [&key](std::span<const std::byte> message) { return key->sign(message); }, crypto);
}

namespace {

// What the record's patch in `patch_file` makes from `from_release`: the record's entry from that
// release must name the patch file by its digest and size, as the updater would find it.
std::expected<std::string, Error> release_from_patch(const UpdateMetadata& record, const fs::path& patch_file,
                                                     const fs::path& from_release, const CryptoProvider& crypto) {
  // An entry the reader had to ignore fails the whole check; only the first reason is reported.
  if (!record.ignored_patches.empty()) {
    return fail(fmt::format("the record's {}", record.ignored_patches.front().reason));
  }
  const auto base = read_release(from_release);
  if (!base) {
    return std::unexpected(base.error());
  }
  const auto patch = read_release(patch_file);
  if (!patch) {
    return std::unexpected(patch.error());
  }
  const auto from_sha256 = self_update::sha256_hex(crypto, bytes_of(*base));
  const auto sha256 = self_update::sha256_hex(crypto, bytes_of(*patch));
  if (!from_sha256 || !sha256) {
    return std::unexpected(!from_sha256 ? from_sha256.error() : sha256.error());
  }
  // Hex digits may be written in either case, so they are compared without regard to it. If two
  // entries start from the same release, the first one is used.
  const auto entry = std::ranges::find_if(record.patches, [&](const self_update::PatchEntry& candidate) {
    return text::equal_ignoring_ascii_case(candidate.from_sha256, *from_sha256);
  });
  if (entry == record.patches.end()) {
    return fail(fmt::format("the record has no patch from {} (SHA-256 {})", from_release.string(), *from_sha256));
  }
  // Both digest and size must match before the patch is applied; the message shows both sides so
  // the publisher can see which file is meant.
  if (!text::equal_ignoring_ascii_case(entry->sha256, *sha256) || entry->size != patch->size()) {
    return fail(fmt::format("{} ({} bytes, SHA-256 {}) is not the record's patch from {} ({} bytes, SHA-256 {})",
                            patch_file.string(), patch->size(), *sha256, from_release.string(), entry->size,
                            entry->sha256));
  }
  return apply_patch_bytes(*base, *patch);
}

}  // namespace

// Gets the release bytes either from a file or by applying a patch to an older release, then puts
// them through the same digest and signature checks. The first check that fails decides the
// message.
std::expected<std::string, Error> verify_release(const ReleaseCheck& check, const CryptoProvider& crypto) {
  const auto record = read_record(check.record_json, check.record_source);
  if (!record) {
    return std::unexpected(record.error());
  }
  // A failed load is not reported here: the address check gets a null module, and the later steps
  // ask the provider again.
  const auto module = crypto();
  if (auto address = self_update::check_release_address(*record, module ? *module : nullptr); !address) {
    return std::unexpected(std::move(address.error()));
  }
  // Starts as an empty text only so that either branch can assign its result; one of them always
  // does.
  std::expected<std::string, Error> release = std::string();
  if (check.patch) {
    release = release_from_patch(*record, *check.patch, check.from_release, crypto);
  } else {
    // An unknown size is no error at this point, since the read that follows reports what is wrong
    // with the file.
    if (const auto size = size_of(check.release_file)) {
      if (auto held = self_update::check_release_size(*size, self_update::MAX_UPDATE_BYTES); !held) {
        return std::unexpected(std::move(held.error()));
      }
    }
    release = text::read_file(check.release_file);
  }
  if (!release) {
    return std::unexpected(release.error());
  }
  const auto digest = self_update::sha256_hex(crypto, bytes_of(*release));
  if (!digest) {
    return std::unexpected(digest.error());
  }
  // This ties the bytes to the record, and the signature check after it ties the record to the
  // public key. Neither alone would connect the file with the key.
  if (auto matches = self_update::check_release_digest(*digest, *record); !matches) {
    return std::unexpected(std::move(matches.error()));
  }
  if (auto genuine = self_update::check_release_signature(crypto, check.public_key, *record); !genuine) {
    return std::unexpected(std::move(genuine.error()));
  }
  if (auto swappable = self_update::check_swap_digest(*digest, record->sha256); !swappable) {
    return std::unexpected(std::move(swappable.error()));
  }
  // The embedded version is shown but not compared with the record's, so a file made with the
  // version check turned off can still verify. A file without one shows "none".
  const auto embedded = self_update::read_executable_info(bytes_of(*release)).version;
  return fmt::format("SHA-256 integrity and Ed25519 signature verified for v{} ({} bytes)\nEmbedded version: {}",
                     text::remote_text(record->version_available), release->size(),
                     embedded ? text::remote_text(*embedded) : "none");
}

// Describes a file without judging it: one above the updater's limit, or for another system, is
// reported and not refused.
std::expected<std::string, Error> inspect_release(const fs::path& file, const CryptoProvider& crypto) {
  const auto contents = text::read_file(file);
  if (!contents) {
    return std::unexpected(contents.error());
  }
  const auto info = self_update::read_executable_info(bytes_of(*contents));
  const auto digest = self_update::sha256_hex(crypto, bytes_of(*contents));
  if (!digest) {
    return std::unexpected(digest.error());
  }
  return fmt::format("version: {}\nsystem: {}\nsize: {} bytes\nsha256: {}",
                     info.version ? text::remote_text(*info.version) : "none", self_update::system_name(info.system),
                     contents->size(), *digest);
}

std::expected<std::string, Error> verify_feed(std::string_view public_key, std::string_view envelope_json,
                                              std::string_view source, std::chrono::sys_seconds now,
                                              const CryptoProvider& crypto) {
  // The parsed result is thrown away. This step exists so that text that is not JSON gets a
  // message naming its source; open_signed_feed then receives the original text.
  if (!self_update::read_json(envelope_json)) {
    return fail(fmt::format("{} is not a release feed: it is not valid JSON", source));
  }
  // The time comes from the caller, so a feed is judged against that moment and not against a
  // clock read in here.
  const auto statement = self_update::open_signed_feed(envelope_json, public_key, now, crypto);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  // Prints the statement as it was read from the opened feed, not the envelope around it.
  return self_update::feed_statement_json(*statement);
}

}  // namespace kestrova::release_tool
