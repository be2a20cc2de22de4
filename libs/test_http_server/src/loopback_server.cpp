#include "kestrova/test_http_server/loopback_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>
#include <type_traits>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "file_send.hpp"

namespace kestrova::testing {
namespace {

using asio::ip::tcp;
using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t CHUNK_BYTES = 64 * 1024;
constexpr std::size_t SLICE_BYTES = 1024 * 1024;
constexpr auto TLS_SHUTDOWN_WAIT = std::chrono::seconds(2);
constexpr auto ACCEPT_RETRY_WAIT = std::chrono::milliseconds(10);

struct Reason {
  int status;
  std::string_view phrase;
};
constexpr Reason REDIRECT_REASONS[] = {
    {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {307, "Temporary Redirect"},
    {308, "Permanent Redirect"}};

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads the request line and header fields of `head` (which ends with the blank line). Fails on a
// request line without three parts or a field line without a colon.
std::optional<RecordedRequest> parse_head(std::string_view head) {
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
      !request_line.substr(second_space + 1).starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  RecordedRequest request;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  for (;;) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    if (line_end == std::string_view::npos || line_end == start) break;
    const std::string_view line = head.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

// The bytes of a response body, from the shared string or from an open file.
class BodySource {
 public:
  explicit BodySource(std::shared_ptr<const std::string> text) : text_(std::move(text)) {
    size_ = text_ ? text_->size() : 0;
  }
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;

  // Opens the regular file at `path` (UTF-8) and takes its current size as the body size.
  bool open_file(const std::string& path) {
    const std::filesystem::path file(std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size()));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    file_.open(file, std::ios::binary);
    if (!file_.seekg(0, std::ios::end)) return false;
    const std::streamoff end = file_.tellg();
    if (end < 0) return false;
    size_ = static_cast<std::uint64_t>(end);
    path_ = file;
    return true;
  }

  std::uint64_t size() const { return size_; }
  const std::optional<std::filesystem::path>& file_path() const { return path_; }

  // Bytes [offset, offset + length) of the body; a file is read into a buffer kept until the next call.
  // Fails only if the file is shorter than its size was or cannot be read.
  std::optional<asio::const_buffer> slice(std::uint64_t offset, std::size_t length) {
    if (!path_) return asio::buffer(text_->data() + offset, length);
    scratch_.resize(length);
    file_.clear();
    const auto wanted = static_cast<std::streamsize>(length);
    if (!file_.seekg(static_cast<std::streamoff>(offset)) || !file_.read(scratch_.data(), wanted) ||
        file_.gcount() != wanted) {
      return std::nullopt;
    }
    return asio::buffer(scratch_.data(), length);
  }

 private:
  std::shared_ptr<const std::string> text_;
  std::ifstream file_;
  std::optional<std::filesystem::path> path_;  // Set when the body comes from this file.
  std::uint64_t size_ = 0;
  std::vector<char> scratch_;
};

bool same_ignoring_case(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string make_head(const Response& response, std::uint64_t body_size, bool keep_open) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  switch (response.framing) {
    case Response::Framing::ContentLength:
      head += "Content-Length: " + std::to_string(response.declared_length.value_or(body_size)) + "\r\n";
      break;
    case Response::Framing::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Response::Framing::CloseDelimited:
      break;
  }
  if (!keep_open) head += "Connection: close\r\n";  // Else HTTP/1.1's default: the connection stays.
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

std::string chunk_size_line(std::size_t size) {
  std::array<char, 24> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), size, 16);
  return std::string(digits.data(), end) + "\r\n";
}

// Writes `buffers`, preceded in the same send by `head` if it is not empty yet (it is emptied);
// false if the connection failed. A TLS stream encrypts only the first buffer of a sequence per
// call: there the head and the buffers are joined into `joined` first, so that they share a record.
template <typename Stream>
asio::awaitable<bool> write_with_head(Stream& stream, std::string_view& head, std::string& joined,
                                      std::span<const asio::const_buffer> buffers, std::error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (!head.empty()) {
      joined.assign(head);
      for (const auto& buffer : buffers) joined.append(static_cast<const char*>(buffer.data()), buffer.size());
      head = {};
      co_await asio::async_write(stream, asio::buffer(joined), token);
      co_return !ec;
    }
  }
  std::array<asio::const_buffer, 4> all{};
  std::size_t count = 0;
  if (!head.empty()) all[count++] = asio::buffer(head);
  for (const auto& buffer : buffers) all[count++] = buffer;
  head = {};
  co_await asio::async_write(stream, std::span<const asio::const_buffer>(all.data(), count), token);
  co_return !ec;
}

}  // namespace

Response text_response(int status, std::string reason) {
  Response response;
  response.status = status;
  response.body = std::make_shared<const std::string>(reason + "\n");
  response.reason = std::move(reason);
  response.headers.emplace_back("Content-Type", "text/plain");
  return response;
}


struct LoopbackServer::Impl {
  // Declared in this order so that the listener goes before the context, and the context (with every
  // connection still in it) before the TLS settings.
  std::optional<asio::ssl::context> tls;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};

  static asio::awaitable<void> accept_loop(LoopbackServer& server);
  template <typename Stream>
  static asio::awaitable<void> serve(LoopbackServer& server, std::shared_ptr<Stream> stream);
  template <typename Stream>
  static asio::awaitable<bool> write_response(Stream& stream, const Response& response, std::string_view head,
                                              BodySource& body, std::uint64_t limit);
};

asio::awaitable<void> LoopbackServer::Impl::accept_loop(LoopbackServer& server) {
  Impl& impl = *server.impl_;
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await impl.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !impl.acceptor.is_open()) co_return;
    if (ec) {  // Out of descriptors, say: wait a little rather than spin.
      asio::steady_timer pause(impl.io, ACCEPT_RETRY_WAIT);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Every write goes out at once: a short head or last chunk never waits for the client's
    // delayed acknowledgement of the segment before it.
    socket.set_option(tcp::no_delay(true), ec);
    {
      const std::lock_guard lock(server.mutex_);
      ++server.connections_;
    }
    if (server.transport_ == Transport::Https) {
      auto stream = std::make_shared<TlsStream>(std::move(socket), *impl.tls);
      asio::co_spawn(impl.io, serve(server, std::move(stream)), asio::detached);
    } else {
      auto stream = std::make_shared<PlainStream>(std::move(socket));
      asio::co_spawn(impl.io, serve(server, std::move(stream)), asio::detached);
    }
  }
}

// Sends `head` and body bytes [0, limit) in the response's framing; false if the connection failed
// on the way. The head goes out in one send with the first body bytes. Ends a chunked body with its
// last chunk only when the whole body was sent.
template <typename Stream>
asio::awaitable<bool> LoopbackServer::Impl::write_response(Stream& stream, const Response& response,
                                                           std::string_view head, BodySource& body,
                                                           std::uint64_t limit) {
  std::error_code ec;
  const std::uint64_t total = body.size();
  std::uint64_t offset = 0;
  std::string joined;
  const auto write = [&](std::span<const asio::const_buffer> buffers) {
    return write_with_head(stream, head, joined, buffers, ec);
  };

  if (response.framing == Response::Framing::Chunked) {
    static constexpr std::string_view CRLF = "\r\n";
    while (offset < limit) {
      const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_BYTES, total - offset));
      const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - offset));
      const std::string size_line = chunk_size_line(chunk);
      const auto data = body.slice(offset, part);
      if (!data) co_return false;
      // A cut chunk keeps its full declared size, so the client sees it broken off.
      const std::array<asio::const_buffer, 3> buffers = {
          asio::buffer(size_line), *data, asio::buffer(part == chunk ? CRLF : std::string_view{})};
      if (!co_await write(buffers)) co_return false;
      offset += part;
    }
    if (limit == total) {
      const std::array<asio::const_buffer, 1> last = {asio::buffer(std::string_view("0\r\n\r\n"))};
      if (!co_await write(last)) co_return false;
    }
    co_return head.empty() || co_await write({});
  }

  if constexpr (std::is_same_v<Stream, PlainStream>) {
    if (body.file_path() && response.framing == Response::Framing::ContentLength && limit > 0) {
      if (const auto sent = co_await send_file_natively(stream, head, *body.file_path(), limit)) co_return *sent;
    }
  }

  while (offset < limit) {
    const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(SLICE_BYTES, limit - offset));
    const auto data = body.slice(offset, part);
    if (!data) co_return false;
    const std::array<asio::const_buffer, 1> buffers = {*data};
    if (!co_await write(buffers)) co_return false;
    offset += part;
  }
  co_return head.empty() || co_await write({});
}

template <typename Stream>
asio::awaitable<void> LoopbackServer::Impl::serve(LoopbackServer& server, std::shared_ptr<Stream> stream) {
  constexpr bool IS_TLS = std::is_same_v<Stream, TlsStream>;
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if constexpr (IS_TLS) {
    co_await stream->async_handshake(asio::ssl::stream_base::server, token);
    if (ec) co_return;
  }

  asio::streambuf incoming(MAX_HEAD_BYTES);
  Response response;
  bool complete = false;
  // One request after the other while the connection stays open.
  for (;;) {
    const std::size_t head_size = co_await asio::async_read_until(*stream, incoming, "\r\n\r\n", token);
    if (ec) co_return;
    const std::string_view head(static_cast<const char*>(incoming.data().data()), head_size);
    std::optional<RecordedRequest> request = parse_head(head);
    incoming.consume(head_size);
    const bool head_only = request && request->method == "HEAD";
    // A request that cannot be read ends its connection once answered.
    const bool client_closes = !request || std::ranges::any_of(request->headers, [](const auto& header) {
                                 return same_ignoring_case(header.first, "connection") &&
                                        same_ignoring_case(header.second, "close");
                               });
    const std::string target = request ? request->target : std::string();
    response = request ? server.answer(std::move(*request)) : text_response(400, "Bad Request");

    if (response.never_answer) {
      std::array<char, 4096> sink{};
      while (!ec) co_await stream->async_read_some(asio::buffer(sink), token);
      co_return;
    }
    if (response.delay_before_head.count() > 0) {
      asio::steady_timer delay(stream->get_executor(), response.delay_before_head);
      co_await delay.async_wait(token);
      if (ec) co_return;
    }

    std::optional<BodySource> source;
    source.emplace(response.body);
    if (response.body_file && !source->open_file(*response.body_file)) {
      response = text_response(500, "Internal Server Error");
      source.emplace(response.body);
    }
    BodySource& body = *source;
    const bool keep_open = server.keep_open_ && !client_closes && !response.close_after_bytes &&
                           response.framing != Response::Framing::CloseDelimited;
    const std::string head_text = make_head(response, body.size(), keep_open);
    std::uint64_t limit = head_only ? 0 : body.size();
    if (response.close_after_bytes) limit = std::min(limit, *response.close_after_bytes);
    complete = co_await write_response(*stream, response, head_text, body, limit);
    if (complete) {
      const std::lock_guard lock(server.mutex_);
      server.body_bytes_sent_[target] += limit;
    }
    if (!complete || !keep_open) break;
  }
  auto& socket = stream->lowest_layer();
  if (!complete || response.close_after_bytes) {
    socket.close(ec);  // Broken off: no last chunk, no close_notify.
    co_return;
  }
  if constexpr (IS_TLS) {
    // Send close_notify so that a body framed by the close reads as complete; the client's answer is
    // waited for only briefly.
    asio::steady_timer guard(stream->get_executor(), TLS_SHUTDOWN_WAIT);
    guard.async_wait([stream](std::error_code wait_ec) {
      if (!wait_ec) stream->lowest_layer().close(wait_ec);
    });
    co_await stream->async_shutdown(token);
    guard.cancel();
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() { stop(); }

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(
    Transport transport, const TestCertificates* certificates, std::string address) try {
  std::unique_ptr<LoopbackServer> server(new LoopbackServer());
  server->transport_ = transport;
  server->address_ = std::move(address);
  server->impl_ = std::make_unique<Impl>();
  Impl& impl = *server->impl_;
  std::error_code ec;

  if (transport == Transport::Https) {
    if (certificates == nullptr) return std::unexpected(std::string("an HTTPS server needs certificates"));
    impl.tls.emplace(asio::ssl::context::tls_server);
    impl.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                              asio::ssl::context::no_tlsv1_1,
                          ec);
    if (!ec) impl.tls->use_certificate_chain(asio::buffer(certificates->server_cert_pem), ec);
    if (ec) return std::unexpected("server certificate: " + ec.message());
    impl.tls->use_private_key(asio::buffer(certificates->server_key_pem), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected("server key: " + ec.message());
  }

  const asio::ip::address_v4 listen_address = asio::ip::make_address_v4(server->address_, ec);
  if (ec || !listen_address.is_loopback()) return std::unexpected("not an IPv4 loopback address: " + server->address_);
  const tcp::endpoint endpoint(listen_address, 0);
  impl.acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl.acceptor.bind(endpoint, ec);
  if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) server->port_ = impl.acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected("listening on " + server->address_ + ": " + ec.message());

  asio::co_spawn(impl.io, Impl::accept_loop(*server), asio::detached);
  server->thread_ = std::thread([&io = impl.io] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception&) {
        // A failed handler ends its own connection only; keep serving the others.
      }
    }
  });
  return server;
} catch (const std::exception& failure) {
  return std::unexpected(std::string("starting the loopback server: ") + failure.what());
}

std::string LoopbackServer::url(std::string_view path) const {
  std::string out = transport_ == Transport::Https ? "https://" : "http://";
  out += address_ + ":" + std::to_string(port_);
  if (!path.starts_with('/')) out += '/';
  out += path;
  return out;
}

void LoopbackServer::route(std::string path, Response response) {
  const std::lock_guard lock(mutex_);
  routes_.insert_or_assign(std::move(path), std::move(response));
}

void LoopbackServer::redirect(std::string path, int status, std::string location) {
  Response response;
  response.status = status;
  const auto* known = std::ranges::find(REDIRECT_REASONS, status, &Reason::status);
  response.reason = known != std::end(REDIRECT_REASONS) ? std::string(known->phrase) : "Redirect";
  response.headers.emplace_back("Location", std::move(location));
  route(std::move(path), std::move(response));
}

void LoopbackServer::set_fallback(Fallback fallback) {
  const std::lock_guard lock(mutex_);
  fallback_ = std::move(fallback);
}

namespace {
std::size_t count_of(const std::vector<RecordedRequest>& requests, std::string_view path) {
  return static_cast<std::size_t>(std::ranges::count(
      requests, path, [](const RecordedRequest& request) -> std::string_view { return request.target; }));
}
}  // namespace

void LoopbackServer::keep_connections_open(bool keep) { keep_open_ = keep; }

std::size_t LoopbackServer::connection_count() const {
  const std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t LoopbackServer::request_count(std::string_view path) const {
  const std::lock_guard lock(mutex_);
  return count_of(requests_, path);
}

bool LoopbackServer::wait_for_requests(std::string_view path, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  // An explicit loop rather than wait_for with a predicate: with that form GCC 12 reports a false
  // mismatched-new-delete on the coroutine frames of this file under the address sanitizer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (count_of(requests_, path) < count) {
    if (request_arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return count_of(requests_, path) >= count;
    }
  }
  return true;
}

std::uint64_t LoopbackServer::body_bytes_sent(std::string_view path) const {
  const std::lock_guard lock(mutex_);
  const auto found = body_bytes_sent_.find(path);
  return found == body_bytes_sent_.end() ? 0 : found->second;
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

Response LoopbackServer::answer(RecordedRequest request) {
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  request_arrived_.notify_all();
  if (const auto found = routes_.find(request.target); found != routes_.end()) return found->second;
  Fallback fallback = fallback_;
  lock.unlock();
  return fallback ? fallback(request) : text_response(404, "Not Found");
}

void LoopbackServer::stop() {
  if (!impl_) return;
  // Stopping the context abandons every connection where it waits; destroying it closes their sockets.
  impl_->io.stop();
  if (thread_.joinable()) thread_.join();
  impl_.reset();
}

}  // namespace kestrova::testing
