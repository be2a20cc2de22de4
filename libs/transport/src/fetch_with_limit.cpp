/*
 * Runs one GET as a coroutine: it starts the request, waits for the response head, judges status
 * and declared length, then drains the body part by part until it ends or fails. The bytes gather
 * in the caller's buffer, whose limit bounds them, and each failure is sorted into a kind.
 */
#include "kestrova/transport/fetch_with_limit.hpp"

#include <utility>

namespace kestrova::self_update {

asio::awaitable<std::expected<void, FetchFailure>> fetch_with_limit(const HttpClient& client,
                                                                    asio::any_io_executor executor, std::string url,
                                                                    ByteBuffer& body, BodyObserver on_arrival,
                                                                    std::vector<std::string> request_headers,
                                                                    ResponseHead* answered) {
  using Kind = FetchFailure::Kind;
  auto request = client.get(std::move(executor), url, body, std::move(request_headers));
  if (!request) {
    co_return std::unexpected(FetchFailure{.kind = Kind::NotSent, .cause = std::move(request.error())});
  }
  const auto head = co_await (*request)->head();
  if (!head) {
    co_return std::unexpected(FetchFailure{.kind = Kind::NotSent, .cause = head.error()});
  }
  // Filled before the status check, so the caller also gets the head of a 304 or 404.
  if (answered != nullptr) {
    *answered = *head;
  }
  if (head->status < 200 || head->status > 299) {
    co_return std::unexpected(FetchFailure{.kind = Kind::HttpError, .status = head->status});
  }
  // A length equal to the limit passes: with a limit of 100, 100 goes on and 101 is refused.
  if (head->declared_length && *head->declared_length > body.limit()) {
    co_return std::unexpected(FetchFailure{.kind = Kind::DeclaredTooLarge});
  }
  for (;;) {
    const auto part = co_await (*request)->read_body();
    if (!part) {
      co_return std::unexpected(FetchFailure{.kind = Kind::BodyBroken, .cause = part.error()});
    }
    switch (part->status) {
      case BodyStatus::Data:
        // The view holds only until the next read_body(), which lets the storage move.
        if (on_arrival) {
          on_arrival(part->bytes);
        }
        break;
      case BodyStatus::End:
        co_return std::expected<void, FetchFailure>();
      // Parts accepted earlier have already reached the observer and stay in the buffer.
      case BodyStatus::TooLarge:
        co_return std::unexpected(FetchFailure{.kind = Kind::TooLarge});
    }
  }
}

}  // namespace kestrova::self_update
