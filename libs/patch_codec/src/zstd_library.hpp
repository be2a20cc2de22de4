// The functions of libzstd that patches use, under the library's own names in this namespace,
// reached through a table that open_zstd_library() fills (see kestrova/platform/system_library.hpp).
#pragma once

#include <zstd.h>

#include <expected>

#include "kestrova/error/error.hpp"
#include "kestrova/platform/system_library.hpp"

#define KESTROVA_LIBZSTD_FUNCTIONS(F) \
  F(ZSTD_CCtx_refPrefix)              \
  F(ZSTD_CCtx_setParameter)           \
  F(ZSTD_compress2)                   \
  F(ZSTD_compressBound)               \
  F(ZSTD_createCCtx)                  \
  F(ZSTD_createDCtx)                  \
  F(ZSTD_DCtx_refPrefix)              \
  F(ZSTD_DCtx_setParameter)           \
  F(ZSTD_decompressDCtx)              \
  F(ZSTD_findFrameCompressedSize)     \
  F(ZSTD_freeCCtx)                    \
  F(ZSTD_freeDCtx)                    \
  F(ZSTD_getErrorName)                \
  F(ZSTD_getFrameContentSize)         \
  F(ZSTD_isError)

namespace kestrova::patch_codec::zstd {

KESTROVA_LIBZSTD_FUNCTIONS(KESTROVA_SYSTEM_FUNCTION)

// Opens libzstd by its soname on the first call; every later call gives the same answer. Fails with
// the loader's reason; none of the functions above may be called then. Thread-safe.
std::expected<void, Error> open_zstd_library();

}  // namespace kestrova::patch_codec::zstd
