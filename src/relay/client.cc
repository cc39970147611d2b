#include "relay/client.h"

#include <algorithm>

#include "base/decimal.h"

namespace kv::relay {

namespace ip = boost::asio::ip;

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4-mapped IPv6 address is the IPv4 client it stands for.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  return unmapped(a);
}

// A node as the Forwarded and X-Forwarded-For headers write it: an address, an address with a port, or a
// bracketed IPv6 address with an optional port.
std::optional<ip::address> parseNode(std::string_view node) {
  node = trimSpace(node);
  if (node.size() >= 2 && node.front() == '"' && node.back() == '"') node = node.substr(1, node.size() - 2);
  if (!node.empty() && node.front() == '[') {
    auto close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return parseAddress(node.substr(1, close - 1));
  }
  if (auto a = parseAddress(node)) return a;
  auto colon = node.find(':');
  if (colon != std::string_view::npos && node.find(':', colon + 1) == std::string_view::npos)
    return parseAddress(node.substr(0, colon));  // IPv4 with a port
  return std::nullopt;
}

// The reported client nodes, leftmost first, across every line of the header.
std::vector<std::string_view> reportedNodes(const http::Request& req, ProxyHeader header) {
  std::vector<std::string_view> nodes;
  auto range = req.headers.equal_range(header == ProxyHeader::forwarded ? "Forwarded" : "X-Forwarded-For");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view line = it->value();
    for (;;) {
      auto comma = line.find(',');
      std::string_view element = line.substr(0, comma);
      if (header == ProxyHeader::xForwardedFor) {
        nodes.push_back(element);
      } else {
        // Forwarded: pairs separated by ";"; the node is the value of "for" (a missing one is unusable).
        std::string_view node = "?";
        for (;;) {
          auto semi = element.find(';');
          std::string_view pair = trimSpace(element.substr(0, semi));
          if (pair.size() > 4 && std::equal(pair.begin(), pair.begin() + 4, "for=", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
              }))
            node = pair.substr(4);
          if (semi == std::string_view::npos) break;
          element.remove_prefix(semi + 1);
        }
        nodes.push_back(node);
      }
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return nodes;
}

}  // namespace

bool Network::contains(const ip::address& a) const {
  if (a.is_v4() != base.is_v4()) return false;
  auto match = [&](const auto& x, const auto& y) {
    unsigned left = prefix;
    for (std::size_t i = 0; i < x.size() && left > 0; ++i) {
      unsigned bits = std::min(left, 8u);
      unsigned char mask = static_cast<unsigned char>(0xff00u >> bits);
      if ((x[i] & mask) != (y[i] & mask)) return false;
      left -= bits;
    }
    return true;
  };
  return a.is_v4() ? match(a.to_v4().to_bytes(), base.to_v4().to_bytes())
                   : match(a.to_v6().to_bytes(), base.to_v6().to_bytes());
}

std::optional<std::vector<Network>> parseNetworks(std::string_view text, std::string* bad) {
  std::vector<Network> out;
  for (;;) {
    auto comma = text.find(',');
    std::string_view entry = trimSpace(text.substr(0, comma));
    if (!entry.empty()) {
      auto slash = entry.find('/');
      auto address = parseAddress(entry.substr(0, slash));
      Network n;
      bool ok = address.has_value();
      if (ok) {
        n.base = *address;
        unsigned width = n.base.is_v4() ? 32 : 128;
        n.prefix = width;
        if (slash != std::string_view::npos) {
          std::string_view digits = entry.substr(slash + 1);
          auto prefix = parseDigits(digits);
          ok = prefix && *prefix <= width;
          if (ok) n.prefix = static_cast<unsigned>(*prefix);
        }
      }
      if (!ok) {
        if (bad) *bad = std::string(entry);
        return std::nullopt;
      }
      out.push_back(n);
    }
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::string clientAddress(const http::Request& req, const ClientPolicy& policy) {
  auto current = parseAddress(req.remoteAddress);
  if (!current) return std::string(req.remoteAddress);
  auto trusted = [&](const ip::address& a) {
    return std::any_of(policy.trustedProxies.begin(), policy.trustedProxies.end(),
                       [&](const Network& n) { return n.contains(a); });
  };
  if (!trusted(*current)) return current->to_string();
  auto nodes = reportedNodes(req, policy.header);
  for (auto it = nodes.rbegin(); it != nodes.rend() && trusted(*current); ++it) {
    auto next = parseNode(*it);
    if (!next) break;
    current = next;
  }
  return current->to_string();
}

namespace {

// The IPv6 network of the given prefix length (a multiple of 8) as "address/prefix".
std::string v6Network(const ip::address_v6& a, unsigned prefix) {
  auto bytes = a.to_bytes();
  std::fill(bytes.begin() + prefix / 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/" + std::to_string(prefix);
}

}  // namespace

std::string clientKey(std::string_view address) {
  auto a = parseAddress(address);
  if (!a) return std::string(address);
  if (a->is_v4()) return a->to_string();
  return v6Network(a->to_v6(), 64);
}

std::string clientBlock(std::string_view address) {
  auto a = parseAddress(address);
  if (!a || a->is_v4()) return {};
  return v6Network(a->to_v6(), 48);
}

}  // namespace kv::relay
