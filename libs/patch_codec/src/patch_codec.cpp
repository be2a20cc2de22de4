/*
 * Turns libzstd's one-shot calls into patch making and applying, with the older file handed to
 * zstd as a reference prefix. Each public function first opens the library, because the zstd calls
 * go through a table that is filled only then, and stops with the loader's error if that fails. To
 * apply a patch, a caller asks patched_size() for the length, allocates that much and passes the
 * buffer to apply_patch(). Contexts are made afresh in each call, so no parameter or prefix
 * carries over from one patch to another.
 */
#include "kestrova/patch_codec/patch_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "zstd_library.hpp"

namespace kestrova::patch_codec {
namespace {

constexpr int MIN_WINDOW_LOG = 10;  // zstd's smallest.

// Runs only for a context that was created, so the function table is already filled when it is
// called.
struct FreeDecoder {
  void operator()(ZSTD_DCtx* context) const { zstd::ZSTD_freeDCtx(context); }
};
struct FreeEncoder {
  void operator()(ZSTD_CCtx* context) const { zstd::ZSTD_freeCCtx(context); }
};

// Needs an opened library, since the error's name comes from libzstd too. `code` must be a result
// for which ZSTD_isError holds.
Error zstd_error(std::string_view what, std::size_t code) {
  return make_error(fmt::format("{}: {}", what, zstd::ZSTD_getErrorName(code)));
}

// The window that covers the larger of the two files, as `zstd --patch-from` chooses it.
int window_log_for(std::size_t base_size, std::size_t target_size) {
  // The 1 keeps the value above zero when both files are empty; the clamp then lifts its width of
  // 1 to 10.
  const std::uint64_t larger = std::max<std::uint64_t>({base_size, target_size, 1});
  // For 2 MiB (2^21 bytes) this gives 22, a 4 MiB window; for 1,000,000 bytes it gives 20, a
  // window of 1,048,576.
  const int log = static_cast<int>(std::bit_width(larger));  // The highest bit's place, plus one.
  return std::clamp(log, MIN_WINDOW_LOG, MAX_WINDOW_LOG);
}

}  // namespace

std::expected<std::uint64_t, Error> patched_size(std::span<const std::byte> patch, std::uint64_t max_bytes) {
  if (auto opened = zstd::open_zstd_library(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // Finds where the first frame ends without decoding it. A truncated frame is an error here, and
  // a result below patch.size() means that something follows the frame.
  const std::size_t frame = zstd::ZSTD_findFrameCompressedSize(patch.data(), patch.size());
  if (zstd::ZSTD_isError(frame) != 0U) {
    return std::unexpected(zstd_error("the patch is not a zstd frame", frame));
  }
  if (frame != patch.size()) {
    return fail(fmt::format("the patch has {} bytes after its zstd frame", patch.size() - frame));
  }
  const unsigned long long size = zstd::ZSTD_getFrameContentSize(patch.data(), patch.size());
  // Both special values are huge unsigned numbers, so they are sorted out before the limit check,
  // which would otherwise report them as sizes.
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return fail("the patch does not state the size of the file it makes");
  }
  if (size == ZSTD_CONTENTSIZE_ERROR) {
    return fail("the patch is not a zstd frame");
  }
  if (size > max_bytes) {
    return fail(fmt::format("the patch makes {} bytes, more than the {} allowed", size, max_bytes));
  }
  return static_cast<std::uint64_t>(size);
}

std::expected<void, Error> apply_patch(std::span<const std::byte> base, std::span<const std::byte> patch,
                                       std::span<std::byte> out) {
  if (auto opened = zstd::open_zstd_library(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // The context keeps only a pointer to `base`, so those bytes must stay in place and unchanged
  // until decompression returns.
  const std::unique_ptr<ZSTD_DCtx, FreeDecoder> decoder(zstd::ZSTD_createDCtx());
  if (decoder == nullptr) {
    return fail("cannot create a zstd decoder");
  }
  // The reference is used where it lies, not copied; it holds for the next frame only.
  const std::size_t settings[] = {
      zstd::ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, MAX_WINDOW_LOG),
      zstd::ZSTD_DCtx_refPrefix(decoder.get(), base.data(), base.size()),
  };
  for (const std::size_t code : settings) {
    if (zstd::ZSTD_isError(code) != 0U) {
      return std::unexpected(zstd_error("cannot set up the zstd decoder", code));
    }
  }
  const std::size_t made = zstd::ZSTD_decompressDCtx(decoder.get(), out.data(), out.size(), patch.data(), patch.size());
  if (zstd::ZSTD_isError(made) != 0U) {
    return std::unexpected(zstd_error("the patch does not decode against the installed file", made));
  }
  // Output too long for `out` has already failed above as a zstd error, so this catches a result
  // that is shorter.
  if (made != out.size()) {
    return fail(fmt::format("the patch made {} bytes, not the {} it states", made, out.size()));
  }
  return {};
}

std::expected<std::vector<std::byte>, Error> make_patch(std::span<const std::byte> base,
                                                        std::span<const std::byte> target, int level) {
  if (auto opened = zstd::open_zstd_library(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  const std::unique_ptr<ZSTD_CCtx, FreeEncoder> encoder(zstd::ZSTD_createCCtx());
  if (encoder == nullptr) {
    return fail("cannot create a zstd encoder");
  }
  // The content size is what patched_size() later reads, and the checksum is what lets a decoder
  // notice that it was given a different base. Long-distance matching helps to find matches far
  // back in a large base.
  const std::size_t settings[] = {
      zstd::ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_compressionLevel, level),
      zstd::ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog, window_log_for(base.size(), target.size())),
      zstd::ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_enableLongDistanceMatching, 1),
      zstd::ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_checksumFlag, 1),
      zstd::ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_contentSizeFlag, 1),
      zstd::ZSTD_CCtx_refPrefix(encoder.get(), base.data(), base.size()),
  };
  for (const std::size_t code : settings) {
    if (zstd::ZSTD_isError(code) != 0U) {
      return std::unexpected(zstd_error("cannot set up the zstd encoder", code));
    }
  }
  // Room for the worst case, so that incompressible input still fits in a single call; the vector
  // is cut to the real length afterwards.
  std::vector<std::byte> patch(zstd::ZSTD_compressBound(target.size()));
  const std::size_t size =
      zstd::ZSTD_compress2(encoder.get(), patch.data(), patch.size(), target.data(), target.size());
  if (zstd::ZSTD_isError(size) != 0U) {
    return std::unexpected(zstd_error("cannot make the patch", size));
  }
  patch.resize(size);
  return patch;
}

}  // namespace kestrova::patch_codec
