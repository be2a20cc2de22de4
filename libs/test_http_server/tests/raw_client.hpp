// A minimal HTTP/1.1 client for the test server's own tests: raw bytes in, raw bytes out, every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrova::testing {

constexpr auto CLIENT_WAIT = std::chrono::seconds(10);  // Upper bound of every wait in these tests.

// What a client saw: every byte until the connection ended, and how it ended.
struct RawReply {
  std::string bytes;
  std::size_t first_read = 0;  // How many of them the first read returned (over TLS: the first record).
  std::error_code end;  // eof for a clean end; over TLS, stream_truncated when close_notify was missing.
};

struct Client {
  const std::string* ca_pem = nullptr;  // Set: speak TLS, trusting only this authority.
  std::string host = "127.0.0.1";       // The name the server certificate must carry.
  std::string address = "127.0.0.1";    // Where to connect: an IPv4 loopback address.
};

// Sends `request` to the client's address at `port` and reads until the connection ends. Fails with
// "connect: ...", "handshake: ..." or "timed out" (after CLIENT_WAIT).
std::expected<RawReply, std::string> fetch(std::uint16_t port, const std::string& request, const Client& client = {});

// "GET target HTTP/1.1" with the headers Host: 127.0.0.1 and X-Probe: 1.
std::string get_request(std::string_view target);

struct ParsedReply {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // Raw, as on the wire.

  std::optional<std::string> header(std::string_view name) const;
};

// Splits a reply into status line, header fields and body; fails without a complete head.
std::optional<ParsedReply> parse_reply(const std::string& bytes);

}  // namespace kestrova::testing
