#pragma once
// Which client a request counts against, for the per-client limits of a public relay: the TCP peer, or,
// only when the peer is one of the proxies the operator trusts, the address those proxies report.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/http.h"

namespace kv::relay {

// An address block such as 10.0.0.0/8, 2001:db8::/32, or a single address.
struct Network {
  boost::asio::ip::address base;
  unsigned prefix = 0;
  bool contains(const boost::asio::ip::address& a) const;
};

// Parses a comma-separated list of addresses and address blocks (surrounding spaces and empty entries are
// skipped); nullopt with the offending entry in bad when one does not parse.
std::optional<std::vector<Network>> parseNetworks(std::string_view text, std::string* bad = nullptr);

// The header a trusted proxy reports the client in.
enum class ProxyHeader { xForwardedFor, forwarded };

struct ClientPolicy {
  std::vector<Network> trustedProxies;
  ProxyHeader header = ProxyHeader::xForwardedFor;
};

// The client address of a request: start at the TCP peer and, while the current address is a trusted
// proxy, step to the address it reported (the reported list read from its right end). An entry that does
// not parse stops the walk at the proxy that sent it. Clients spoofing the header can only add entries on
// the left, which a walk from the right reaches only through proxies the operator trusts.
std::string clientAddress(const http::Request& req, const ClientPolicy& policy);

// The key limits are counted under: IPv4 addresses (also IPv4-mapped IPv6 ones) as they are, IPv6 addresses
// by their /64, since one host commonly holds a whole /64.
std::string clientKey(std::string_view address);

// The block an IPv6 client's /64 lies in for the second count of its limits: its /48, one site's usual
// allocation, from which a client could otherwise draw 65536 /64s; empty for IPv4 (and IPv4-mapped) addresses
// and for text that is no address.
std::string clientBlock(std::string_view address);

// A /48 may hold this many times one client's share: a site with a few people on IPv6 still fits, while one
// host spreading over its /48 gains no more than this.
constexpr std::size_t kBlockShare = 4;

}  // namespace kv::relay
