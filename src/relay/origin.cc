#include <boost/asio/ip/address_v6.hpp>

#include "base/address.h"
#include "base/decimal.h"
#include "relay/relay.h"

namespace kv::relay {
namespace {

// Dotted-decimal IPv4 with four parts of 0–255 and no leading zeros; the first byte, or -1.
int ipv4FirstByte(std::string_view s) {
  int first = -1;
  for (int part = 0; part < 4; ++part) {
    auto dot = s.find('.');
    if ((part < 3) == (dot == std::string_view::npos)) return -1;
    std::string_view num = s.substr(0, dot);
    auto v = parseDigits(num);
    if (!v || num.size() > 3 || (num.size() > 1 && num[0] == '0') || *v > 255) return -1;
    if (part == 0) first = static_cast<int>(*v);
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

}  // namespace

bool isLoopbackOrigin(std::string_view origin) {
  // An empty query or fragment ("?" or "#" alone at the end) reads as none, as a URL parser reads it.
  if (auto hash = origin.find('#'); hash != std::string_view::npos) {
    if (hash + 1 != origin.size()) return false;
    origin.remove_suffix(1);
  }
  if (auto q = origin.find('?'); q != std::string_view::npos) {
    if (q + 1 != origin.size()) return false;
    origin.remove_suffix(1);
  }
  auto o = parseOrigin(origin);
  if (!o || o->scheme != "http") return false;
  if (!o->bracketed && o->host == "localhost") return true;
  return isLoopbackAddress(o->host);
}

}  // namespace kv::relay
