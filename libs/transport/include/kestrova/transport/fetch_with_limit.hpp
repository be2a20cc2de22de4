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
#include <vector>

#include "kestrova/transport/byte_buffer.hpp"
#include "kestrova/error/error.hpp"
#include "kestrova/transport/http_client.hpp"

namespace kestrova::self_update {

// Why a fetch brought no whole body; each caller words it in its own terms.
struct FetchFailure {
  enum class Kind {
    NotSent,           // No response: the request could not be set up, a redirect was refused, or the
                       // transfer failed before a head.
    HttpError,         // The final response's status is not 2xx.
    DeclaredTooLarge,  // The response declares a body longer than the limit; none of it was read.
    TooLarge,          // More body bytes than the limit arrived.
    BodyBroken,        // The body broke off: a lost connection, the total timeout.
  };
  Kind kind = Kind::NotSent;
  int status = 0;  // HttpError: the response's status.
  Error cause{};   // NotSent and BodyBroken: the client's error.
};

// Sees the body's bytes in arrival order, a part at a time, while the next ones are still on the
// way. The view is good for the call only.
using BodyObserver = std::function<void(std::span<const std::byte>)>;

// GETs `url` with `client` (its completions on `executor`) into `body`, which the bytes reach
// without a copy in between, and shows each part that arrived to `on_arrival` (may be empty). At
// most body.limit() body bytes: exactly that many is allowed. After a failure `body` holds what
// arrived and fitted. The request is gone when the result is there. `client` and `body` must
// outlive the returned task.
// `request_headers` go with the request; where `answered` is given, the final response's head is
// stored there once it arrives, also when its status then fails the fetch (as 304 does).
asio::awaitable<std::expected<void, FetchFailure>> fetch_with_limit(const HttpClient& client,
                                                                    asio::any_io_executor executor, std::string url,
                                                                    ByteBuffer& body, BodyObserver on_arrival = {},
                                                                    std::vector<std::string> request_headers = {},
                                                                    ResponseHead* answered = nullptr);

}  // namespace kestrova::self_update
