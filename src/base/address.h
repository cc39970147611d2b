#pragma once
// Addresses as text: "host:port" and origins ("scheme://host[:port]"). Only the shape is read here; what a
// host or port must be is each caller's rule.
#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;  // empty when absent (or given empty)
  bool hasPort = false;   // a port colon was there
  bool bracketed = false; // the host was written in brackets
};

enum class HostPortError { none, missingBracket, afterBracket };

// "[host]:port", "[host]", "host:port" (split at the last colon) or "host". Fails only on a bracket left
// open or anything but ":port" after the closing bracket.
std::optional<HostPort> splitHostPort(std::string_view text, HostPortError* error = nullptr);

struct OriginParts {
  std::string scheme;     // lower-cased
  std::string_view host;  // without brackets
  std::string_view port;  // digits or empty
  bool bracketed = false;
};

// A bare origin: a scheme (a letter, then letters, digits, "+", "-", "."), "://", a host and an optional
// all-digit port, with no path (not even "/"), query, fragment or user information. A host in brackets
// holds hexadecimal digits, ":" and "." only; any other host letters, digits, "-._~!$&'()*+,;=" and bytes
// from 0x80 on. The host is never empty.
std::optional<OriginParts> parseOrigin(std::string_view text);

}  // namespace kv
