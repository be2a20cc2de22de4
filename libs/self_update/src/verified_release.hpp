// A release that passed the download's checks: its bytes and the SHA-256 computed as they arrived,
// and perhaps the same bytes already written to an unnamed file beside the executable.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "kestrova/transport/byte_buffer.hpp"
#include "kestrova/error/error.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova::self_update {

struct DownloadContext;
struct UpdateMetadata;
class VerifiedRelease;

// Declared in download.hpp; named here as the one maker of a VerifiedRelease.
asio::awaitable<std::expected<VerifiedRelease, Error>> download_and_verify(DownloadContext context,
                                                                           UpdateMetadata record);

// Holding one means the digest was computed over exactly these bytes, and that it matched the
// record and its signature. So the swap compares the digest instead of reading 150 MiB again.
class VerifiedRelease {
 public:
  VerifiedRelease(VerifiedRelease&&) noexcept = default;
  VerifiedRelease& operator=(VerifiedRelease&&) noexcept = default;
  VerifiedRelease(const VerifiedRelease&) = delete;
  VerifiedRelease& operator=(const VerifiedRelease&) = delete;

  std::span<const std::byte> bytes() const { return bytes_.bytes(); }
  std::size_t size() const { return bytes_.size(); }
  // The SHA-256 of bytes(), as 64 lowercase hex digits.
  const std::string& sha256() const { return sha256_; }
  // The signed record's `version_available`, exactly as received.
  const std::string& version() const { return version_; }
  // An unnamed file in the executable's folder holding exactly bytes(), written while they
  // arrived, or nullptr. The swap names it instead of writing the release itself; naming it uses
  // it up.
  platform::UnnamedFile* written_ahead() const { return written_ahead_.get(); }

 private:
  // Only the download, which digests the bytes while receiving them and then checks that digest
  // and the signature, makes one.
  friend asio::awaitable<std::expected<VerifiedRelease, Error>> download_and_verify(DownloadContext context,
                                                                                    UpdateMetadata record);
  VerifiedRelease(ByteBuffer bytes, std::string sha256, std::string version,
                  std::unique_ptr<platform::UnnamedFile> written_ahead)
      : bytes_(std::move(bytes)),
        sha256_(std::move(sha256)),
        version_(std::move(version)),
        written_ahead_(std::move(written_ahead)) {}

  ByteBuffer bytes_;
  std::string sha256_;
  std::string version_;
  std::unique_ptr<platform::UnnamedFile> written_ahead_;
};

}  // namespace kestrova::self_update
