// The first phase of an update: fetch the release into memory and prove it genuine.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

#include "byte_buffer.hpp"
#include "error.hpp"
#include "ota_updater.hpp"
#include "update_metadata.hpp"

namespace kestrova::self_update {

inline constexpr std::uint64_t MAX_UPDATE_BYTES = 157'286'400;  // 150 MiB; exactly this much is allowed.

// Marks the version attempted, checks it is newer and that its address may be used, downloads the
// body (at most MAX_UPDATE_BYTES), and checks its SHA-256 against the record and the record's
// Ed25519 signature over its `sha256` text. Waits only for the response head and the body.
asio::awaitable<std::expected<ByteBuffer, Error>> download_and_verify(std::shared_ptr<OtaUpdater> updater,
                                                                      UpdateMetadata record);

}  // namespace kestrova::self_update
