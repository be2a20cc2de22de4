/*
 * Runs a real LoopbackServer and fetches from it over sockets, checking the bytes on the wire, the
 * way each connection ends and what the server recorded. Most tests build a ServerUnderTest,
 * register a Response under a target, call fetch and take the reply apart with parse_reply and,
 * for chunked bodies, dechunk. Tables of cases run against one server, over HTTP and HTTPS where
 * the transport matters. How a connection ended is checked apart from its bytes, since over TLS a
 * cut body and a finished one differ there too.
 */
#include "kestrova/test_http_server/loopback_server.hpp"

#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "unique_temp_path.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace kestrova::testing {
namespace {

using Transport = LoopbackServer::Transport;
using Framing = Response::Framing;

// The data of a chunked body, and whether its last chunk arrived.
struct Dechunked {
  std::string data;
  bool complete = false;
};

// Undoes chunked framing, keeping what arrived even when the body was cut.
// "5\r\nhello\r\n0\r\n\r\n" gives "hello" and complete; without the final "0\r\n\r\n" it gives the
// same data, but the next search for a line end finds nothing and complete stays false.
Dechunked dechunk(std::string_view raw) {
  Dechunked out;
  for (;;) {
    const auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return out;
    std::size_t size = 0;
    std::from_chars(raw.data(), raw.data() + line_end, size, 16);
    raw.remove_prefix(line_end + 2);
    if (size == 0) {
      // After the size line of the last chunk just the closing blank line may remain; further
      // bytes, or a missing blank line, leave the body incomplete.
      out.complete = raw == "\r\n";
      return out;
    }
    // substr stops at the end of the input, so a chunk cut in the middle still adds the bytes that
    // came. The length test must follow it, or those bytes would be lost.
    out.data += raw.substr(0, size);
    if (raw.size() < size + 2) return out;
    raw.remove_prefix(size + 2);
  }
}

// A repeatable body that looks random, so that lost, repeated or swapped pieces show up in a
// comparison. It is a linear congruential generator whose unsigned state wraps modulo 2^32. The
// top byte is used because the low bits of such a generator repeat after short periods. The fixed
// seed makes the first step 3554416254, whose top byte is 211.
std::shared_ptr<const std::string> patterned_body(std::size_t size) {
  std::string body(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : body) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return std::make_shared<const std::string>(std::move(body));
}

// A started server together with a client set up to reach it. `client` holds a pointer into
// `certificates` of the same object, so an instance has to stay where it was built; moving it
// would leave that pointer aimed at the old one. `certificates` is declared before `server` and is
// therefore destroyed after it.
struct ServerUnderTest {
  TestCertificates certificates = make_test_certificates();
  std::unique_ptr<LoopbackServer> server;
  Client client;

  explicit ServerUnderTest(Transport transport) {
    auto started = LoopbackServer::start(transport, &certificates);
    // Throwing ends the test at once, where a fatal gtest assertion would merely return from the
    // constructor, which is not allowed to use one.
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    if (transport == Transport::Https) client.ca_pem = &certificates.ca_pem;
  }
};

constexpr Transport TRANSPORTS[] = {Transport::Http, Transport::Https};

const char* name_of(Transport transport) { return transport == Transport::Http ? "http" : "https"; }

TEST(LoopbackServerTest, ServesEachFramingWhole) {
  // Not a multiple of the chunk size, so the last chunk is a short one.
  const auto body = patterned_body(200 * 1024 + 7);
  struct Case {
    Framing framing;
    std::optional<std::string> content_length, transfer_encoding;
  };
  // An empty optional means that the header must be absent. A close-delimited reply carries
  // neither header, so the end of the connection is the sole mark of where its body ends.
  const Case cases[] = {
      {Framing::ContentLength, std::to_string(body->size()), std::nullopt},
      {Framing::Chunked, std::nullopt, "chunked"},
      {Framing::CloseDelimited, std::nullopt, std::nullopt},
  };
  for (const Transport transport : TRANSPORTS) {
    ServerUnderTest setup(transport);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(transport)) + " framing " + std::to_string(static_cast<int>(c.framing)));
      Response response;
      response.body = body;
      response.framing = c.framing;
      response.headers.emplace_back("X-Extra", "yes");
      // Every case registers the same target again; the newer response takes the place of the
      // older one.
      setup.server->route("/file", response);

      const auto reply = fetch(setup.server->port(), get_request("/file"), setup.client);
      ASSERT_TRUE(reply.has_value()) << reply.error();
      // Over TLS a clean end is close_notify, which Asio reports as eof; a bare TCP close is truncation.
      EXPECT_EQ(reply->end, asio::error::eof) << reply->end.message();
      const auto parsed = parse_reply(reply->bytes);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(parsed->header("Content-Length"), c.content_length);
      EXPECT_EQ(parsed->header("Transfer-Encoding"), c.transfer_encoding);
      EXPECT_EQ(parsed->header("Connection"), "close");
      EXPECT_EQ(parsed->header("X-Extra"), "yes");
      if (c.framing == Framing::Chunked) {
        const Dechunked decoded = dechunk(parsed->body);
        EXPECT_TRUE(decoded.complete);
        // Comparing inside EXPECT_TRUE keeps two bodies of about 200 KB of binary data out of the
        // failure message.
        EXPECT_TRUE(decoded.data == *body);
      } else {
        EXPECT_EQ(parsed->body.size(), body->size());
        EXPECT_TRUE(parsed->body == *body);
      }
    }
  }
}

// Covers replies whose declared length is wrong and replies that are cut off. For each one the
// head must still arrive whole, followed by exactly the body bytes the case allows.
TEST(LoopbackServerTest, BreaksBodiesAsAsked) {
  const auto body = patterned_body(200 * 1024);
  struct Case {
    std::string_view name;
    Framing framing;
    std::optional<std::uint64_t> declared_length, close_after_bytes;
    std::optional<std::string> content_length;
    std::size_t data_bytes;  // Body bytes that arrive (after removing chunk framing).
    bool broken;             // Ended without a proper end: no last chunk, no close_notify.
  };
  // The first two cases declare a wrong length for 204,800 bytes, yet all of them are sent and the
  // connection ends properly, so they do not count as broken. A cut after 0 bytes differs from no
  // cut: the head comes alone. In the chunked cases 65,536 puts the cut on a chunk boundary, and
  // 70,000 puts it 4,464 bytes further on. The cuts count body bytes, not chunk framing.
  const Case cases[] = {
      {"declared longer", Framing::ContentLength, 157'286'401, std::nullopt, "157286401", body->size(), false},
      {"declared shorter", Framing::ContentLength, 10, std::nullopt, "10", body->size(), false},
      {"cut after 5", Framing::ContentLength, std::nullopt, 5, std::to_string(body->size()), 5, true},
      {"cut before any", Framing::ContentLength, std::nullopt, 0, std::to_string(body->size()), 0, true},
      {"cut inside a chunk", Framing::Chunked, std::nullopt, 70'000, std::nullopt, 70'000, true},
      {"cut at a chunk end", Framing::Chunked, std::nullopt, 65'536, std::nullopt, 65'536, true},
      {"cut close-delimited", Framing::CloseDelimited, std::nullopt, 1'000, std::nullopt, 1'000, true},
  };
  for (const Transport transport : TRANSPORTS) {
    ServerUnderTest setup(transport);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(transport)) + " " + std::string(c.name));
      Response response;
      response.body = body;
      response.framing = c.framing;
      response.declared_length = c.declared_length;
      response.close_after_bytes = c.close_after_bytes;
      setup.server->route("/broken", response);

      const auto reply = fetch(setup.server->port(), get_request("/broken"), setup.client);
      ASSERT_TRUE(reply.has_value()) << reply.error();
      const bool truncated = reply->end == asio::ssl::error::stream_truncated;
      // Just TLS can tell a cut from a proper end by itself, through the missing close_notify.
      // Over plain HTTP the same cut must not report truncation, so there the byte counts below
      // have to show it.
      EXPECT_EQ(truncated, transport == Transport::Https && c.broken) << reply->end.message();
      const auto parsed = parse_reply(reply->bytes);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->header("Content-Length"), c.content_length);
      if (c.framing == Framing::Chunked) {
        const Dechunked decoded = dechunk(parsed->body);
        // Both chunked cases are cut, even the one at a chunk boundary, so the zero-size chunk
        // must be missing.
        EXPECT_FALSE(decoded.complete);
        EXPECT_TRUE(decoded.data == body->substr(0, c.data_bytes));
      } else {
        EXPECT_EQ(parsed->body.size(), c.data_bytes);
        EXPECT_TRUE(parsed->body == body->substr(0, c.data_bytes));
      }
    }
  }
}

// One client waits on a route that never answers while a second is served, then stop has to
// release the first. The order matters: the hanging request must have arrived before the second
// fetch, or the test would not show that the two overlap.
TEST(LoopbackServerTest, NeverAnsweringConnectionHoldsOthersNotAndStopEndsIt) {
  ServerUnderTest setup(Transport::Http);
  Response silent;
  silent.never_answer = true;
  setup.server->route("/hang", silent);
  Response fine;
  fine.body = std::make_shared<const std::string>("fine");
  setup.server->route("/ok", fine);

  std::promise<std::expected<RawReply, std::string>> hung_reply;
  // The port is read into the lambda before the thread starts, so the thread does not touch
  // `setup`. It does use `hung_reply` by reference, which must outlive it until the join.
  std::thread hung_client(
      [&, port = setup.server->port()] { hung_reply.set_value(fetch(port, get_request("/hang"))); });
  auto hung_result = hung_reply.get_future();
  // Waits until the server has seen the request, not merely until the thread has started; from
  // here on the connection is known to be hanging.
  ASSERT_TRUE(setup.server->wait_for_requests("/hang", 1, CLIENT_WAIT));
  ASSERT_EQ(setup.server->request_count("/hang"), 1u);
  // A wait of zero asks without blocking. It is false here and true after the fetch below, so the
  // count belongs to this target and not to requests in general.
  EXPECT_FALSE(setup.server->wait_for_requests("/ok", 1, std::chrono::milliseconds(0)));

  const auto other = fetch(setup.server->port(), get_request("/ok"));
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_TRUE(setup.server->wait_for_requests("/ok", 1, std::chrono::milliseconds(0)));
  EXPECT_TRUE(other->bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(other->bytes.ends_with("\r\n\r\nfine"));
  // A timeout is the wanted answer: the first client is still waiting after the second has been
  // served.
  EXPECT_EQ(hung_result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // stop runs on a thread of its own so that the test can put a bound on it. It has to return
  // although the request to /hang was never answered.
  auto stopping = std::async(std::launch::async, [&] { setup.server->stop(); });
  ASSERT_EQ(stopping.wait_for(CLIENT_WAIT), std::future_status::ready);
  // The waiting client sees the connection end, with nothing sent, long before its own time runs out.
  ASSERT_EQ(hung_result.wait_for(CLIENT_WAIT), std::future_status::ready);
  hung_client.join();
  const auto hung = hung_result.get();
  ASSERT_TRUE(hung.has_value()) << hung.error();
  EXPECT_EQ(hung->bytes, "");
  // Which of the two the client sees depends on how its socket was closed; both mean that the
  // server ended the connection.
  EXPECT_TRUE(hung->end == asio::error::eof || hung->end == asio::error::connection_reset) << hung->end.message();
  // After stop nothing listens any more.
  EXPECT_FALSE(fetch(setup.server->port(), get_request("/ok")).has_value());
}

TEST(LoopbackServerTest, HttpsServerProvesItselfToClientsOfTheTestAuthorityOnly) {
  ServerUnderTest setup(Transport::Https);
  Response hello;
  hello.body = std::make_shared<const std::string>("hello");
  setup.server->route("/hello", hello);
  // A second, separate authority. It has the same subject name as the first but its own key, so
  // refusing it shows that the signature is checked and not just the name.
  const TestCertificates stranger = make_test_certificates();
  struct Case {
    std::string_view name;
    const std::string* ca_pem;
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"own authority, address", &setup.certificates.ca_pem, "127.0.0.1", true},
      {"own authority, localhost", &setup.certificates.ca_pem, "localhost", true},
      {"own authority, other name", &setup.certificates.ca_pem, "example.test", false},
      {"own authority, other address", &setup.certificates.ca_pem, "127.0.0.2", false},
      {"another authority", &stranger.ca_pem, "127.0.0.1", false},
      {"server certificate as authority", &setup.certificates.server_cert_pem, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = fetch(setup.server->port(), get_request("/hello"), Client{c.ca_pem, c.host});
    if (c.accepted) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_TRUE(reply->bytes.ends_with("\r\n\r\nhello"));
    } else {
      ASSERT_FALSE(reply.has_value());
      // The prefix proves that the refusal came from the TLS handshake; a failed connection or a
      // bad reply would not satisfy the case.
      EXPECT_TRUE(reply.error().starts_with("handshake: ")) << reply.error();
    }
  }
  EXPECT_EQ(setup.server->url("/hello"), "https://127.0.0.1:" + std::to_string(setup.server->port()) + "/hello");
}

TEST(LoopbackServerTest, SendsTheHeadTogetherWithTheFirstBodyBytes) {
  // Sent apart, a short head waits for the client's delayed acknowledgement before the body may
  // follow; sent together, the first read (over TLS the first record) holds both.
  const auto body = patterned_body(300 * 1024);
  const std::filesystem::path file = unique_temp_path("loopback_server_test_");
  {
    // The inner scope closes the stream, which flushes the body to disk before the server opens
    // the file.
    std::ofstream out(file, std::ios::binary);
    out << *body;
  }
  struct Case {
    std::string_view name;
    Framing framing;
    bool from_file;  // Over plain HTTP with a declared length, a file goes out by sendfile on Linux.
  };
  const Case cases[] = {
      {"declared length", Framing::ContentLength, false},
      {"declared length, file", Framing::ContentLength, true},
      {"chunked", Framing::Chunked, false},
      {"close-delimited, file", Framing::CloseDelimited, true},
  };
  for (const Transport transport : TRANSPORTS) {
    ServerUnderTest setup(transport);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(transport)) + " " + std::string(c.name));
      Response response;
      response.framing = c.framing;
      if (c.from_file) {
        response.body_file = file.string();
      } else {
        response.body = body;
      }
      setup.server->route("/together", response);
      const auto reply = fetch(setup.server->port(), get_request("/together"), setup.client);
      ASSERT_TRUE(reply.has_value()) << reply.error();
      const std::size_t head_size = reply->bytes.find("\r\n\r\n") + 4;
      // The head size includes the blank line, so strictly greater means that at least one body
      // byte came with the first read. An equal size would mean the head was sent alone.
      EXPECT_GT(reply->first_read, head_size);
      const auto parsed = parse_reply(reply->bytes);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_TRUE((c.framing == Framing::Chunked ? dechunk(parsed->body).data : parsed->body) == *body);
    }
  }
  // The file is served under both transports, so it has to stay until the outer loop is done.
  std::filesystem::remove(file);
}

TEST(LoopbackServerTest, ListensOnTheLoopbackAddressItIsGivenAndCountsConnections) {
  // Plain HTTP needs no certificates, so null is passed for them.
  auto started = LoopbackServer::start(Transport::Http, nullptr, "127.0.0.2");
  ASSERT_TRUE(started.has_value()) << started.error();
  LoopbackServer& server = **started;
  EXPECT_EQ(server.url("/x"), "http://127.0.0.2:" + std::to_string(server.port()) + "/x");
  EXPECT_EQ(server.connection_count(), 0u);
  const auto reply = fetch(server.port(), get_request("/x"), Client{.address = "127.0.0.2"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // No route was registered, so the answer is 404, yet the connection still counts.
  EXPECT_TRUE(reply->bytes.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(server.connection_count(), 1u);

  // Each of these fails for its own reason: a private address, the address of all interfaces, a
  // loopback address that is IPv6, a name where a number is required, and nothing at all. The
  // error must repeat the text as given, even when it is empty.
  for (const std::string address : {"10.0.0.1", "0.0.0.0", "::1", "localhost", ""}) {
    SCOPED_TRACE(address);
    const auto refused = LoopbackServer::start(Transport::Http, nullptr, address);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "not an IPv4 loopback address: " + address);
  }
}

TEST(LoopbackServerTest, RedirectsAnswers404AndRecordsRequests) {
  ServerUnderTest setup(Transport::Http);
  setup.server->redirect("/old", 302, "/new");
  setup.server->redirect("/moved", 301, "http://127.0.0.1:1/elsewhere");
  Response first;
  first.body = std::make_shared<const std::string>("first");
  setup.server->route("/replaced", first);
  Response second;
  second.body = std::make_shared<const std::string>("second");
  // Registering a target twice keeps the later response, which the last case below checks.
  setup.server->route("/replaced", second);
  struct Case {
    std::string_view target, status_line;
    std::optional<std::string> location;
    std::string_view body;
  };
  // The order of the cases is also the order in which the server records them, and the checks
  // after the loop pick the fourth by its index.
  const Case cases[] = {
      {"/old", "HTTP/1.1 302 Found", "/new", ""},
      {"/moved", "HTTP/1.1 301 Moved Permanently", "http://127.0.0.1:1/elsewhere", ""},
      {"/nowhere", "HTTP/1.1 404 Not Found", std::nullopt, "Not Found\n"},
      {"/old?x=1", "HTTP/1.1 404 Not Found", std::nullopt, "Not Found\n"},  // Targets match exactly.
      {"/replaced", "HTTP/1.1 200 OK", std::nullopt, "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = fetch(setup.server->port(), get_request(c.target));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const auto parsed = parse_reply(reply->bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->status_line, c.status_line);
    EXPECT_EQ(parsed->header("Location"), c.location);
    EXPECT_EQ(parsed->body, c.body);
  }
  // "/old?x=1" is counted under its own target, so "/old" stays at one. "/new" stays at zero
  // because the client does not follow the redirect.
  EXPECT_EQ(setup.server->request_count("/old"), 1u);
  EXPECT_EQ(setup.server->request_count("/new"), 0u);
  const auto recorded = setup.server->requests();
  // One record per fetch, whether the answer was a redirect, a 404 or a body.
  ASSERT_EQ(recorded.size(), std::size(cases));
  EXPECT_EQ(recorded[3].method, "GET");
  EXPECT_EQ(recorded[3].target, "/old?x=1");
  // Compared as a whole, so the headers must be recorded in the order sent, with none added or
  // dropped.
  const std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"}, {"X-Probe", "1"}};
  EXPECT_EQ(recorded[3].headers, headers);
}

}  // namespace
}  // namespace kestrova::testing
