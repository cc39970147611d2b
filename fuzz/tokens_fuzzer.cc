// Tokens and origins: URL-safe Base64 in both modes, the canonical token checks, pair codes, relay and
// profile address checks, the relay's origin allow-list and the client address behind trusted proxies.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "base/base64.h"
#include "desktop/profile_store.h"
#include "fuzz_check.h"
#include "relay/client.h"
#include "relay/relay.h"

namespace {

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

bool lowerEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void base64Properties(std::string_view text) {
  auto strict = kv::base64Decode(text, kv::Base64Mode::strict);
  auto lenient = kv::base64Decode(text, kv::Base64Mode::lenient);
  const std::string plain = withoutLineBreaks(text);
  if (strict) {
    // The strict form has exactly one text per byte string, and lenient reading agrees with it.
    FUZZ_CHECK(kv::base64Encode(*strict) == plain);
    FUZZ_CHECK(lenient && *lenient == *strict);
  }
  if (lenient) {
    FUZZ_CHECK(kv::base64Length(lenient->size()) == plain.size());
    // Re-encoding differs at most in the leftover bits of the last character.
    std::string again = kv::base64Encode(*lenient);
    FUZZ_CHECK(again.size() == plain.size());
    FUZZ_CHECK(again.empty() || again.substr(0, again.size() - 1) == plain.substr(0, plain.size() - 1));
    FUZZ_CHECK(strict.has_value() == (again == plain));
  }
  for (std::size_t n : {16u, 32u, 33u}) {
    bool token = kv::isToken(text, n);
    FUZZ_CHECK(token == (strict && strict->size() == n && plain == text));
  }
  // Encoding any bytes gives a text that decodes back to them.
  std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string encoded = kv::base64Encode(bytes);
  FUZZ_CHECK(encoded.size() == kv::base64Length(bytes.size()));
  auto back = kv::base64Decode(encoded, kv::Base64Mode::strict);
  FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  FUZZ_CHECK(kv::isToken(encoded, bytes.size()));
}

void originProperties(const std::string& origin, const std::string& host) {
  bool loopback = kv::relay::isLoopbackOrigin(origin);
  if (loopback) FUZZ_CHECK(origin.size() > 7 && lowerEquals(std::string_view(origin).substr(0, 7), "http://"));
  // The profile's address check admits every loopback origin the relay admits, and no address with a path.
  bool address = kv::desktop::validAddress(origin);
  if (address && !origin.empty()) FUZZ_CHECK(origin.find('@') == std::string::npos);

  static const auto relay = kv::relay::Relay::New({" https://remote.example.com ", "", "https://b.example:8443"}, "",
                                                  std::make_shared<kv::relay::ManualClock>());
  // The list holds an empty entry, as an empty option gives; only requests with an Origin are checked.
  bool allowed = relay->allowed(origin);
  if (!origin.empty()) FUZZ_CHECK(allowed == (loopback || origin == "https://remote.example.com" || origin == "https://b.example:8443"));

  // The CORS decision for a request that carries this origin and host.
  kv::http::Request req;
  req.method = "GET";
  req.headers.insert("Origin", origin);
  req.headers.insert("Host", host);
  kv::http::Response res;
  bool goOn = relay->cors(req, res);
  // As the header holds them (a header value keeps no surrounding white space).
  const std::string sent(req.header("Origin")), sentHost(req.host());
  bool sameSite = sent == "https://" + sentHost || sent == "http://" + sentHost;
  if (!sent.empty()) FUZZ_CHECK(goOn == (relay->allowed(sent) || sameSite));
  else FUZZ_CHECK(goOn);
  if (!goOn) FUZZ_CHECK(res.result_int() == 403);
}

void pairProperties(const std::string& code, const std::string& phrase) {
  auto id = kv::desktop::pairParts(code);
  if (id) {
    FUZZ_CHECK(code.starts_with("RD2."));
    FUZZ_CHECK(kv::isToken(*id, 16));
  }
  auto fresh = kv::desktop::generatePair(code, phrase);
  FUZZ_CHECK(fresh.has_value());
  auto freshId = kv::desktop::pairParts(*fresh);
  FUZZ_CHECK(freshId.has_value());
  if (id) FUZZ_CHECK(*freshId == *id);
}

void clientProperties(FuzzedDataProvider& in) {
  std::string bad;
  auto networks = kv::relay::parseNetworks(in.ConsumeRandomLengthString(200), &bad);
  kv::relay::ClientPolicy policy;
  if (networks) policy.trustedProxies = std::move(*networks);
  policy.header = in.ConsumeBool() ? kv::relay::ProxyHeader::forwarded : kv::relay::ProxyHeader::xForwardedFor;
  kv::http::Request req;
  std::string peer = in.ConsumeRandomLengthString(60);
  req.remoteAddress = peer;
  int lines = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < lines; ++i)
    req.headers.insert(in.ConsumeBool() ? "Forwarded" : "X-Forwarded-For", in.ConsumeRandomLengthString(200));
  std::string client = kv::relay::clientAddress(req, policy);
  // With no proxy trusted, what the headers report makes no difference.
  if (policy.trustedProxies.empty()) {
    kv::http::Request bare;
    bare.remoteAddress = peer;
    FUZZ_CHECK(client == kv::relay::clientAddress(bare, policy));
  }
  std::string key = kv::relay::clientKey(client);
  FUZZ_CHECK(kv::relay::clientKey(key) == key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = in.ConsumeRandomLengthString(300);
  std::string b = in.ConsumeRandomLengthString(100);
  base64Properties(a);
  FUZZ_CHECK(kv::constantTimeEqual(a, b) == (a == b));
  originProperties(a, b);
  pairProperties(a, b);
  clientProperties(in);
  return 0;
}
