// Binary patches from one release to the next: a zstd frame made with the earlier release as its
// reference prefix, the form `zstd --patch-from=OLD` writes and decodes. libzstd is opened on the
// first call (linked on Windows), so that nothing that makes or applies no patch loads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kestrova/error/error.hpp"

namespace kestrova::patch_codec {

// The largest window a patch may ask for: 2 GiB, more than any release needs. A patch decoded in
// one piece allocates no window (its output is the window), so this limits nothing in memory.
inline constexpr int MAX_WINDOW_LOG = 31;

// The length of what `patch` makes, as its frame header states it. Fails when `patch` is not
// exactly one zstd frame, when the frame does not state its content size, and when that size is
// past `max_bytes`.
std::expected<std::uint64_t, Error> patched_size(std::span<const std::byte> patch, std::uint64_t max_bytes);

// Decodes `patch` with `base` as its reference into `out`, which has patched_size() bytes. Fails
// when the frame is damaged, its checksum does not match, or it makes another number of bytes;
// `out` then holds nothing meaningful.
std::expected<void, Error> apply_patch(std::span<const std::byte> base, std::span<const std::byte> patch,
                                       std::span<std::byte> out);

// The level a published patch is made at; lower ones are faster and make larger patches.
inline constexpr int PATCH_LEVEL = 19;

// The patch that makes `target` from `base`: what `zstd -19 --long=27 --patch-from=BASE TARGET`
// would write (level 19, long-distance matching, a window that covers both files, content size
// and checksum in the frame), so that `zstd -d --long=27 --patch-from=BASE` decodes it too. `base`
// and `target` lie apart in memory (zstd takes no reference that is the input itself).
std::expected<std::vector<std::byte>, Error> make_patch(std::span<const std::byte> base,
                                                        std::span<const std::byte> target, int level = PATCH_LEVEL);

}  // namespace kestrova::patch_codec
