#include "kestrova/release_format/transport_rule.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrova/transport/net_crypto.hpp"
#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

netcrypto::NetCrypto* parser() {
  const auto module = loaded_net_crypto();
  EXPECT_TRUE(module.has_value()) << module.error().message;
  return module.value_or(nullptr);
}

TEST(TransportRuleTest, AllowsHttpsAndPlainHttpToLoopbackNamesOnly) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://releases.example/app", true},
      {"https://", true},  // As typed: passes, and the request then fails.
      {"https://user:pw@anything:1/x", true},
      {"http://127.0.0.1:8080/releases/app", true},
      {"http://127.0.0.1", true},
      {"http://localhost/app", true},
      {"http://localhost:9/app?x=1", true},
      {"http://user:pw@localhost/app", false},  // Does not begin like a loopback address.
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1:80@example.com/", false},
      {"http://localhost:pw@example.com/", false},
      {"http://[::1]/app", false},
      {"http://10.0.0.5/app", false},
      {"http://192.168.1.1/app", false},
      {"HTTPS://releases.example/app", false},
      {"Http://localhost/app", false},
      {"ftp://releases.example/app", false},
      {"http://", false},
      {"https:/", false},
      {"", false},
      {"http://localhost:99999/", false},  // Cannot be parsed: its host is unknown.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(transport_allowed(c.url, parser()), c.allowed);
  }
  // Without the parser only the https:// test can pass.
  EXPECT_TRUE(transport_allowed("https://x", nullptr));
  EXPECT_FALSE(transport_allowed("http://127.0.0.1/", nullptr));
}

TEST(TransportRuleTest, TakesPlainHttpOnlyWhereTheParserFindsHttpToALoopbackName) {
  // Each address begins like a loopback one; what counts is what the parser finds in it.
  struct Case {
    std::string name;
    netcrypto::UrlParts parts;
    bool allowed;
  };
  const Case cases[] = {
      {"http to 127.0.0.1", {true, "http", "127.0.0.1", std::nullopt}, true},
      {"http to localhost", {true, "http", "localhost", std::nullopt}, true},
      {"another scheme", {true, "gopher", "127.0.0.1", std::nullopt}, false},
      {"https found where http was typed", {true, "https", "localhost", std::nullopt}, false},
      {"scheme in capitals", {true, "HTTP", "127.0.0.1", std::nullopt}, false},
      {"another host", {true, "http", "example.com", std::nullopt}, false},
      {"host in capitals", {true, "http", "LOCALHOST", std::nullopt}, false},
      {"not parsed", {false, "http", "127.0.0.1", std::nullopt}, false},
  };
  testing::FakeNetCrypto fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.parse_url_with = [&c](std::string_view) { return c.parts; };
    EXPECT_EQ(transport_allowed("http://127.0.0.1:8080/app", &fake), c.allowed);
    EXPECT_EQ(transport_allowed("http://localhost/app", &fake), c.allowed);
  }
}

TEST(TransportRuleTest, TellsLoopbackAndPrivateAddressesFromPublicOnes) {
  struct Case {
    std::string address;
    bool loopback, private_address;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.255.254", true, true},
      {"::1", true, true},
      {"[::1]", true, true},
      {"0:0:0:0:0:0:0:1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"[::ffff:7f00:2]", true, true},
      {"0.0.0.0", false, true},
      {"0.1.2.3", false, true},
      {"::", false, true},
      {"10.0.0.5", false, true},
      {"::ffff:10.1.1.1", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"172.15.255.255", false, false},
      {"172.32.0.0", false, false},
      {"192.168.1.1", false, true},
      {"192.169.0.1", false, false},
      {"169.254.169.254", false, true},  // Where clouds answer with their credentials.
      {"::ffff:169.254.169.254", false, true},
      {"fc00::1", false, true},
      {"fdff:ffff::1", false, true},
      {"fe80::1%eth0", false, true},
      {"[fe80::1%25eth0]", false, true},
      {"febf::1", false, true},
      {"fec0::1", false, false},
      {"fbff::1", false, false},
      {"8.8.8.8", false, false},
      {"::ffff:8.8.8.8", false, false},
      {"2001:db8::1", false, false},
      {"::127.0.0.1", false, false},  // IPv4-compatible, not mapped: no system routes it to IPv4.
      // Not numeric addresses: judged by what they resolve to.
      {"localhost", false, false},
      {"0177.0.0.1", false, false},
      {"127.1", false, false},
      {"127.0.0.1.example", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"1::2::3", false, false},
      {":1", false, false},
      {"1:", false, false},
      {"12345::", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_loopback_address(c.address), c.loopback);
    EXPECT_EQ(is_private_address(c.address), c.private_address);
  }
}

TEST(TransportRuleTest, PrintsPasswordsAsStars) {
  struct Case {
    std::string url, printed;
  };
  const Case cases[] = {
      {"https://releases.example/app", "https://releases.example/app"},
      {"https://user:secret@releases.example/app", "https://user:***@releases.example/app"},
      {"https://user@releases.example/app", "https://user@releases.example/app"},
      {"http://u:p%40ss@127.0.0.1:8/a@b", "http://u:***@127.0.0.1:8/a@b"},
      {"https://:secret@h/", "https://:***@h/"},
      {"https://user:secret@bad host/", "https://user:***@bad host/"},
      {"https://", "https://"},
      // The user information runs to the last '@' before the path, whatever comes between.
      {"https://u:p#s3cret@host/", "https://u:***@host/"},
      {"https://u:p?x@host/", "https://u:***@host/"},
      {"https://u:p#s3cret@host", "https://u:***@host"},
      {"https://u:p@x#y@host/", "https://u:***@host/"},  // The client connects to x as u:p.
      {"https://u:p@host:443@x/", "https://u:***@x/"},
      {"https://@u:p@host/", "https://@u:***@host/"},
      {"https://u:p@h%2fx@y/", "https://u:***@y/"},
      {"https://host?u:p@x/", "https://host?u:***@x/"},
      {"https://host/a#u:p@b", "https://host/a#u:p@b"},  // In the path: no user information.
      {"https://host/?u:p@b", "https://host/?u:p@b"},
      // Whatever stands before the "//": the scheme's spelling plays no part.
      {"1https://deploy:hunter2@host/r", "1https://deploy:***@host/r"},
      {"xhttps://deploy:hunter2@host/r", "xhttps://deploy:***@host/r"},
      {"-://u:p@host/", "-://u:***@host/"},
      {"://u:p@host/", "://u:***@host/"},
      {"//u:p@host/", "//u:***@host/"},
      {"\xe2\x80\xaehttps://u:p@host/", "\xe2\x80\xaehttps://u:***@host/"},
      {"HTTPS://u:p@host/", "HTTPS://u:***@host/"},
      {" \thttps://u:p@host/", " \thttps://u:***@host/"},
      {"https:///u:p@host/", "https:///u:***@host/"},
      {"https://user@host/a:b@c", "https://user@host/a:b@c"},
      // No "//" before the user information: the whole authority is stars.
      {"https:u:p@host/", "***/"},
      {"https:/u:p@host/", "***/"},
      {"https:\\u:p@host/", "***/"},
      {"u:p@host/x", "***/x"},
      {"deploy:hunter2@host", "***"},
      {"https:/u:p@host//x", "***//x"},  // The only "//" comes after the '@'.
      {"u:p@h@x//y", "***//y"},
      {"https:", "https:"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_password(c.url), c.printed);
  }
}

}  // namespace
}  // namespace kestrova::self_update
