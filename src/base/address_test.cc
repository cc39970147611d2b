#include "base/address.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// The shapes every caller reads alike; each caller's own rules (a port required, colons in a bare host)
// are tested with the caller.
TEST(HostPort, Shapes) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view host, port;
    bool hasPort, bracketed;
    HostPortError error;
  } cases[] = {
      {"127.0.0.1:8787", true, "127.0.0.1", "8787", true, false, HostPortError::none},
      {":8787", true, "", "8787", true, false, HostPortError::none},
      {"[::1]:80", true, "::1", "80", true, true, HostPortError::none},
      {"[::1]", true, "::1", "", false, true, HostPortError::none},
      {"[::1]:", true, "::1", "", true, true, HostPortError::none},
      {"host", true, "host", "", false, false, HostPortError::none},
      {"a:b:80", true, "a:b", "80", true, false, HostPortError::none},  // split at the last colon
      {"::1", true, ":", "1", true, false, HostPortError::none},
      {"[::1", false, "", "", false, false, HostPortError::missingBracket},
      {"[::1]80", false, "", "", false, false, HostPortError::afterBracket},
      {"[::1]x:80", false, "", "", false, false, HostPortError::afterBracket},
  };
  for (const auto& c : cases) {
    HostPortError error = HostPortError::none;
    auto hp = splitHostPort(c.text, &error);
    ASSERT_EQ(hp.has_value(), c.ok) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
    EXPECT_EQ(hp->hasPort, c.hasPort) << c.text;
    EXPECT_EQ(hp->bracketed, c.bracketed) << c.text;
  }
}

// One parser for the relay's loopback origins and the profile's addresses: where the two former copies
// differed (bytes from 0x80 in a host, the characters of a bracketed host, an empty host), the stricter
// reading of either agrees with what the other then concluded.
TEST(Origin, Parts) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view scheme, host, port;
  } cases[] = {
      {"https://example.com", true, "https", "example.com", ""},
      {"HTTP://LocalHost:8080", true, "http", "LocalHost", "8080"},
      {"http://[::1]:80", true, "http", "::1", "80"},
      {"git+ssh://h", true, "git+ssh", "h", ""},
      {"https://b\xc3\xbc" "cher.example", true, "https", "b\xc3\xbc" "cher.example", ""},
      {"http://a_b~c!$&'()*+,;=", true, "http", "a_b~c!$&'()*+,;=", ""},
      {"https://example.com/", false, "", "", ""},
      {"https://example.com?", false, "", "", ""},
      {"https://example.com#", false, "", "", ""},
      {"https://user@example.com", false, "", "", ""},
      {"https://example.com:8o", false, "", "", ""},
      {"https://", false, "", "", ""},
      {"https://:80", false, "", "", ""},
      {"https://[]", false, "", "", ""},
      {"http://[localhost]", false, "", "", ""},
      {"http://[::1]x", false, "", "", ""},
      {"http://exa mple", false, "", "", ""},
      {"1http://a", false, "", "", ""},
      {"ht_tp://a", false, "", "", ""},
      {"http:/a", false, "", "", ""},
      {"://a", false, "", "", ""},
      {"example.com", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto o = parseOrigin(c.text);
    ASSERT_EQ(o.has_value(), c.ok) << c.text;
    if (!o) continue;
    EXPECT_EQ(o->scheme, c.scheme) << c.text;
    EXPECT_EQ(o->host, c.host) << c.text;
    EXPECT_EQ(o->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace kv
