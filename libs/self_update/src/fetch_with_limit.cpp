/*
 * Runs one GET as a coroutine: it starts the request, judges the head, then passes chunks to the
 * sink until the body ends or something fails. The coroutine owns the request, so an early return
 * also cancels the transfer.
 */
#include "fetch_with_limit.hpp"

#include <utility>
#include <vector>

namespace kestrova::self_update {

asio::awaitable<std::expected<void, FetchFailure>> fetch_with_limit(const HttpClient& client,
                                                                    asio::any_io_executor executor, std::string url,
                                                                    std::uint64_t limit, ChunkSink on_chunk) {
  using Kind = FetchFailure::Kind;
  auto request = client.get(std::move(executor), url, limit);
  if (!request) {
    co_return std::unexpected(FetchFailure{.kind = Kind::NotSent, .cause = std::move(request.error())});
  }
  const auto head = co_await (*request)->head();
  if (!head) {
    co_return std::unexpected(FetchFailure{.kind = Kind::NotSent, .cause = head.error()});
  }
  if (head->status < 200 || head->status > 299) {
    co_return std::unexpected(FetchFailure{.kind = Kind::HttpError, .status = head->status});
  }
  // A response that declares no length goes on to the counting below.
  if (head->declared_length && *head->declared_length > limit) {
    co_return std::unexpected(FetchFailure{.kind = Kind::DeclaredTooLarge});
  }
  // The client already stops at the limit; counting here as well keeps the promise whatever it hands over.
  std::uint64_t received = 0;
  std::vector<std::byte> chunk;
  for (;;) {
    const auto part = co_await (*request)->read_body(chunk);
    if (!part) {
      co_return std::unexpected(FetchFailure{.kind = Kind::BodyBroken, .cause = part.error()});
    }
    if (*part == BodyStatus::End) {
      co_return std::expected<void, FetchFailure>();
    }
    // The subtraction cannot wrap, since received never passes limit, while adding the sizes
    // could. With limit 10 and 8 received, 2 more bytes pass, but 3 end the fetch before the sink
    // sees them.
    if (*part == BodyStatus::TooLarge || chunk.size() > limit - received || !on_chunk(chunk)) {
      co_return std::unexpected(FetchFailure{.kind = Kind::TooLarge});
    }
    received += chunk.size();
  }
}

}  // namespace kestrova::self_update
