// One GET whose body may not pass a byte limit: how both the release feed and a release are fetched.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "error.hpp"
#include "http_client.hpp"

namespace kestrova::self_update {

// Why a fetch brought no whole body; each caller words it in its own terms.
struct FetchFailure {
  enum class Kind {
    NotSent,           // No response: the request could not be set up, or the transfer failed before a head.
    HttpError,         // The final response's status is not 2xx.
    DeclaredTooLarge,  // The response declares a body longer than the limit.
    TooLarge,          // More body bytes than the limit arrived, or the chunk sink refused some.
    BodyBroken,        // The body broke off: a lost connection, the total timeout.
  };
  Kind kind = Kind::NotSent;
  int status = 0;  // HttpError: the response's status.
  Error cause{};   // NotSent and BodyBroken: the client's error.
};

// Takes the body's bytes in arrival order; false when they do not fit (the fetch then ends as TooLarge).
using ChunkSink = std::function<bool(std::span<const std::byte>)>;

// GETs `url` with `client` (its completions on `executor`) and hands the body to `on_chunk` piece
// by piece, as it arrives. At most `limit` body bytes: exactly that many is allowed. The request is
// gone when the result is there. `client` must outlive the returned task.
asio::awaitable<std::expected<void, FetchFailure>> fetch_with_limit(const HttpClient& client,
                                                                    asio::any_io_executor executor, std::string url,
                                                                    std::uint64_t limit, ChunkSink on_chunk);

}  // namespace kestrova::self_update
