// An HTTP/1.1 and HTTPS server on a loopback address for tests and benchmarks: canned, possibly broken
// responses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/test_http_server/test_certificates.hpp"

namespace kestrova::testing {

struct Response {
  int status = 200;
  std::string reason = "OK";                                  // Written in the status line as is.
  std::vector<std::pair<std::string, std::string>> headers;  // Written after the framing headers.
  std::shared_ptr<const std::string> body;                    // Shared, never copied; null is an empty body.
  // Where set, the body is the contents of the file at this path (UTF-8) instead, read as it is sent;
  // its size is taken when the response starts. Plain HTTP with Content-Length framing sends it with
  // sendfile on Linux.
  std::optional<std::string> body_file;
  // ContentLength: "Content-Length: N". Chunked: "Transfer-Encoding: chunked", 64 KiB chunks.
  // CloseDelimited: no length; the body ends when the server closes (with close_notify over TLS).
  enum class Framing { ContentLength, Chunked, CloseDelimited } framing = Framing::ContentLength;
  // Written as the Content-Length instead of the real size (ContentLength framing only); the real body
  // is sent in full either way.
  std::optional<std::uint64_t> declared_length;
  // Send at most this many body bytes, then close the connection without ending the body properly: no
  // last chunk, no TLS close_notify. Over plain HTTP a CloseDelimited body then only looks shorter.
  std::optional<std::uint64_t> close_after_bytes;
  bool never_answer = false;  // Read the request, then send nothing until the client leaves or stop().
  std::chrono::milliseconds delay_before_head{0};
};

// A short plain-text answer whose body is the reason phrase, for errors such as 404.
Response text_response(int status, std::string reason);

struct RecordedRequest {
  std::string method, target;                                // target: exactly as in the request line.
  std::vector<std::pair<std::string, std::string>> headers;  // In arrival order, names as sent.
};

class LoopbackServer {
 public:
  enum class Transport { Http, Https };
  // Answers requests whose target has no route; without one they get 404 Not Found.
  using Fallback = std::function<Response(const RecordedRequest&)>;

  // Starts listening on `address` (an IPv4 loopback address, 127.x.y.z) at a port the kernel picks,
  // served by one thread of its own. For Https, `certificates` (server certificate and key) is
  // required. Every connection sends without delay (TCP_NODELAY), and a response's head goes out
  // in one send with the first bytes of its body.
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> start(
      Transport transport, const TestCertificates* certificates = nullptr, std::string address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://ADDRESS:PORT/path" or "https://ADDRESS:PORT/path"; a missing leading '/' is added.
  std::string url(std::string_view path) const;

  // Answers requests whose target equals `path` exactly (query included) with `response`, replacing an
  // earlier route. Safe to call from any thread while the server runs.
  void route(std::string path, Response response);
  // A route answering `status` (301, 302, 303, 307 or 308) with "Location: `location`" and no body.
  void redirect(std::string path, int status, std::string location);
  void set_fallback(Fallback fallback);

  // Keeps a connection open for the client's next request after a whole response framed by its
  // length or in chunks, as HTTP/1.1 servers do, unless the client asked to close it. Off by default:
  // every response then ends its connection.
  void keep_connections_open(bool keep);
  std::size_t connection_count() const;                    // Connections accepted so far.
  std::size_t request_count(std::string_view path) const;  // Requests whose target equals `path`.
  // Waits (at most `timeout`) until request_count(path) is at least `count`; false on timeout.
  bool wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const;
  std::vector<RecordedRequest> requests() const;           // Every request read so far, in order.
  // Body bytes sent in full to requests whose target equals `path` (a response broken off on the
  // client's side counts nothing; one cut by close_after_bytes counts what it sent).
  std::uint64_t body_bytes_sent(std::string_view path) const;

  // Closes the listener and every connection, including those waiting forever, and joins the thread.
  // Idempotent; returns promptly.
  void stop();

 private:
  struct Impl;  // The Asio side: context, listener, connection coroutines.
  LoopbackServer();
  Response answer(RecordedRequest request);

  Transport transport_ = Transport::Http;
  std::string address_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable request_arrived_;
  std::map<std::string, Response, std::less<>> routes_;
  Fallback fallback_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::uint64_t, std::less<>> body_bytes_sent_;
  std::size_t connections_ = 0;
  std::atomic<bool> keep_open_{false};
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace kestrova::testing
