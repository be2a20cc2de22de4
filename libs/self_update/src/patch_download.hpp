// The release made by a patch from the installed file, when the record has one for that file.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "download.hpp"
#include "kestrova/error/error.hpp"
#include "kestrova/release_format/update_metadata.hpp"
#include "kestrova/transport/byte_buffer.hpp"

namespace kestrova::self_update {

struct PatchedRelease {
  ByteBuffer bytes;
  std::string sha256;  // Of `bytes`, 64 lowercase hex digits.
};

// Computes the SHA-256 of the installed executable (once) and looks for the record's patch whose
// `from_sha256` is that digest, in either letter case. None: nothing happens and nothing is
// printed. One: prints the downloading line with the patch's address, downloads the patch under
// the transport rule (at most its `size`, never past `max_bytes`), checks its own digest, decodes
// it against the installed file (at most `max_bytes`), and checks the result as a download is
// checked: its digest against the record's `sha256`, then the record's signature. The error is
// why the patch was not used, for the "Patch not used" line. An entry the record could not read
// that may have been meant for this file (its `from_sha256` is ours, or unreadable) is such a
// reason too, when no well-formed entry is ours.
asio::awaitable<std::expected<std::optional<PatchedRelease>, Error>> download_by_patch(const DownloadContext& context,
                                                                                       const UpdateMetadata& record);

}  // namespace kestrova::self_update
