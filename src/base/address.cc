#include "base/address.h"

namespace kv {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

bool validHost(std::string_view host, bool bracketed) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = bracketed ? isHex(c) || c == ':' || c == '.'
                        : static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c) ||
                              std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view text, HostPortError* error) {
  auto fail = [&](HostPortError e) -> std::optional<HostPort> {
    if (error) *error = e;
    return std::nullopt;
  };
  if (error) *error = HostPortError::none;
  HostPort hp;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail(HostPortError::missingBracket);
    hp.host = text.substr(1, close - 1);
    hp.bracketed = true;
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(HostPortError::afterBracket);
      hp.port = after.substr(1);
      hp.hasPort = true;
    }
    return hp;
  }
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    hp.host = text.substr(0, colon);
    hp.port = text.substr(colon + 1);
    hp.hasPort = true;
  } else {
    hp.host = text;
  }
  return hp;
}

std::optional<OriginParts> parseOrigin(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  OriginParts o;
  for (char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    o.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  std::string_view authority = rest.substr(2);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  auto hp = splitHostPort(authority);
  if (!hp || !allDigits(hp->port) || !validHost(hp->host, hp->bracketed)) return std::nullopt;
  o.host = hp->host;
  o.port = hp->port;
  o.bracketed = hp->bracketed;
  return o;
}

}  // namespace kv
