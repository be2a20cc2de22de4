// The first phase of an update: fetch the release into memory and prove it genuine.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "kestrova/transport/byte_buffer.hpp"
#include "console_sink.hpp"
#include "kestrova/error/error.hpp"
#include "kestrova/transport/http_client.hpp"
#include "kestrova/release_format/release_checks.hpp"
#include "kestrova/release_format/update_metadata.hpp"
#include "verified_release.hpp"

namespace kestrova::self_update {

// What a download uses. `client` must outlive the download; its network and crypto interface also
// computes the digest and checks the signature.
struct DownloadContext {
  const HttpClient& client;
  std::string signing_public_key{};  // The release signer's Ed25519 key, 64 hex digits.
  ConsoleSink console{};
  std::uint64_t max_bytes = MAX_UPDATE_BYTES;  // A whole number of MiB, as the messages give it.
  // The folder the swap will write the release to, and its file system: the body is also written
  // there as it arrives, to an unnamed file (no name appears before the swap gives it one), so
  // that the disk works while the rest is on the way. Without them, where the system has no such
  // files, or when a write fails, the swap writes the release itself.
  platform::FileSystem* write_ahead_files = nullptr;
  std::filesystem::path write_ahead_directory{};
  // The installed executable and its file system, for a record with patches: the file's digest
  // picks the patch made from it, which is decoded against it. Without them no patch is used.
  platform::FileSystem* installed_files = nullptr;
  std::filesystem::path installed_executable{};
};

// Checks that the record's address may be used, downloads the body (at most `max_bytes`) while
// computing its SHA-256 and writing it ahead (see above), and checks that digest against the record
// and the record's Ed25519 signature over its `sha256` text. When the record has a patch made from
// the installed file, the release is made by that patch instead and given the same checks; a
// patch that fails on the way is reported, and the whole release downloaded as without one. Prints the download's start and its
// verified end. Waits only for the response head and the body. Whether the version is wanted is
// the caller's question.
asio::awaitable<std::expected<VerifiedRelease, Error>> download_and_verify(DownloadContext context, UpdateMetadata record);

}  // namespace kestrova::self_update
