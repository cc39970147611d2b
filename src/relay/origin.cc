#include <boost/asio/ip/address_v6.hpp>

#include "relay/relay.h"

namespace kv::relay {
namespace {

bool isDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Dotted-decimal IPv4 with four parts of 0–255 and no leading zeros; the first byte, or -1.
int ipv4FirstByte(std::string_view s) {
  int first = -1;
  for (int part = 0; part < 4; ++part) {
    auto dot = s.find('.');
    if ((part < 3) == (dot == std::string_view::npos)) return -1;
    std::string_view num = s.substr(0, dot);
    if (num.empty() || num.size() > 3 || !isDigits(num) || (num.size() > 1 && num[0] == '0')) return -1;
    int v = std::stoi(std::string(num));
    if (v > 255) return -1;
    if (part == 0) first = v;
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return first;
}

bool isLoopbackAddress(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return ipv4FirstByte(host) == 127;
  if (host.find('%') != std::string_view::npos) return false;  // zones are not address literals here
  boost::system::error_code ec;
  auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
  if (ec) return false;
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

// Characters a host name may carry in a URL (letters, digits and the sub-delimiters Go's parser admits).
bool validHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

bool isLoopbackOrigin(std::string_view origin) {
  // Scheme: letters first, compared case-insensitively.
  auto colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : origin.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) || scheme != "http") return false;
  std::string_view rest = origin.substr(colon + 1);
  // An empty query or fragment ("?" or "#" alone) leaves both empty, as a URL parser reads it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (hash + 1 != rest.size()) return false;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    if (q + 1 != rest.size()) return false;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return false;
  std::string_view authority = rest.substr(2);
  if (authority.find('/') != std::string_view::npos) return false;  // a path, even "/", is refused
  if (authority.find('@') != std::string_view::npos) return false;  // user information
  std::string_view host;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    return isDigits(port) && isLoopbackAddress(host);
  }
  if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  } else {
    host = authority;
  }
  if (!isDigits(port)) return false;
  for (char c : host)
    if (!validHostChar(c)) return false;
  if (host == "localhost") return true;
  return host.find(':') == std::string_view::npos && isLoopbackAddress(host);
}

}  // namespace kv::relay
