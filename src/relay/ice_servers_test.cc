// The TURN credential scheme against values the openssl tool computes
// (printf %s USER | openssl dgst -sha1 -hmac SECRET -binary | base64), and the addresses handed out.
#include "relay/ice_servers.h"

#include <gtest/gtest.h>

namespace kv::relay {
namespace {

TEST(TurnCredential, MatchesOpensslHmacSha1InStandardBase64) {
  // The first has "/" and "+" where the URL-safe alphabet would write "_" and "-"; all end in one "=".
  auto c = turnCredential("north-secret", 1765843200, "abc");
  EXPECT_EQ(c.username, "1765843200:abc");
  EXPECT_EQ(c.credential, "ukEg/usbX70dJXb+byuHGUtBMDs=");
  EXPECT_EQ(turnPassword("north-secret", "1765843200:k7"), "t/bKrUF/vu3sje/RTyvuT6anSL8=");
  EXPECT_EQ(turnPassword("north-secret", "1765843200:x"), "ESlFEGQJVSuothhulHZbjwo4cmY=");
  EXPECT_NE(turnPassword("north-secreT", "1765843200:x"), "ESlFEGQJVSuothhulHZbjwo4cmY=");
}

TEST(TurnCredential, AcceptsOnlyTurnAddressesFitForJson) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"turn:turn.example:3478", true},
      {"turns:turn.example:5349?transport=tcp", true},
      {"turn:[2001:db8::1]:3478", true},
      {"stun:turn.example:3478", false},
      {"TURN:turn.example", false},
      {"turn:", false},
      {"turns:", false},
      {"turn:a b", false},
      {"turn:a\"b", false},
      {"turn:a\\b", false},
      {"turn:\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTurnUrl(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace kv::relay
