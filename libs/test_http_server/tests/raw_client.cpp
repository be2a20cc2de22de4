/*
 * Makes one connection per call and keeps whatever the peer sends. fetch sets up a private
 * io_context, with a TLS stream when the client carries a CA, and starts a coroutine that
 * connects, shakes hands if needed and lets exchange write the request and read to the end. The
 * coroutine reports through a local result, which fetch returns once the loop stops. parse_reply
 * works afterwards on the collected bytes and needs no connection.
 */
#include "raw_client.hpp"

#include <array>

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace kestrova::testing {
namespace {

using asio::ip::tcp;

template <typename Stream>
asio::awaitable<void> exchange(Stream& stream, const std::string& request, RawReply& reply) {
  std::error_code ec;
  co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  std::array<char, 65536> buffer{};
  // A failed write skips the loop, so the reply then has no bytes and its end holds the write
  // error. Otherwise a read error, eof included, is what ends it.
  while (!ec) {
    const std::size_t got =
        co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (reply.bytes.empty()) reply.first_read = got;
    reply.bytes.append(buffer.data(), got);
  }
  reply.end = ec;
}

}  // namespace

std::expected<RawReply, std::string> fetch(std::uint16_t port, const std::string& request,
                                           const Client& client) {
  // Declared first so that it is destroyed last: the sockets below must not outlive their
  // io_context.
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::optional<asio::ssl::stream<tcp::socket>> secure;
  tcp::socket plain(io);
  if (client.ca_pem != nullptr) {
    tls.emplace(asio::ssl::context::tls_client);
    tls->add_certificate_authority(asio::buffer(*client.ca_pem));
    tls->set_verify_mode(asio::ssl::verify_peer);
    secure.emplace(io, *tls);
    secure->set_verify_callback(asio::ssl::host_name_verification(client.host));
  }
  tcp::socket& socket = secure ? secure->next_layer() : plain;
  // Stands unless the coroutine finishes in time; a reply still being read at the deadline is
  // dropped whole.
  std::expected<RawReply, std::string> result = std::unexpected(std::string("timed out"));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::error_code ec;
        const auto address = asio::ip::make_address_v4(client.address, ec);
        if (!ec) {
          co_await socket.async_connect({address, port}, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
          result = std::unexpected("connect: " + ec.message());
          co_return;
        }
        RawReply reply;
        if (secure) {
          co_await secure->async_handshake(asio::ssl::stream_base::client,
                                           asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            result = std::unexpected("handshake: " + ec.message());
            co_return;
          }
          co_await exchange(*secure, request, reply);
        } else {
          co_await exchange(plain, request, reply);
        }
        result = std::move(reply);
      },
      asio::detached);
  io.run_for(CLIENT_WAIT);
  return result;
}

std::string get_request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: 1\r\n\r\n";
}

std::optional<std::string> ParsedReply::header(std::string_view name) const {
  // Names are compared with regard to case, and the first of several equal ones wins.
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<ParsedReply> parse_reply(const std::string& bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  ParsedReply parsed;
  std::size_t line_end = bytes.find("\r\n");
  parsed.status_line = bytes.substr(0, line_end);
  // The last header line ends at head_end itself: in "S\r\nA: b\r\n\r\nhi" line_end goes from 1 to
  // 7, which equals head_end, and the body starts at 11.
  while (line_end < head_end) {
    const std::size_t start = line_end + 2;
    line_end = bytes.find("\r\n", start);
    const std::string line = bytes.substr(start, line_end - start);
    const auto colon = line.find(": ");
    if (colon == std::string::npos) return std::nullopt;
    parsed.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  parsed.body = bytes.substr(head_end + 4);
  return parsed;
}

}  // namespace kestrova::testing
