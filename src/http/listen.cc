#include "http/listen.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/address.h"
#include "base/decimal.h"

namespace kv::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// "host:port" as Go's net.SplitHostPort reads it, with its error texts.
bool splitListenAddress(const std::string& address, std::string& host, std::string& port, std::string& error) {
  auto fail = [&](const char* why) {
    error = "address " + address + ": " + why;
    return false;
  };
  HostPortError why;
  auto hp = splitHostPort(address, &why);
  if (!hp) return fail(why == HostPortError::missingBracket ? "missing ']' in address" : "missing port in address");
  if (!hp->hasPort) return fail("missing port in address");
  if (!hp->bracketed && hp->host.find(':') != std::string_view::npos) return fail("too many colons in address");
  host = hp->host;
  port = hp->port;
  return true;
}

}  // namespace

bool listenTCP(tcp::acceptor& acceptor, const std::string& address, std::string& error) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host, port;
  if (!splitListenAddress(address, host, port, error)) {
    error = prefix + error;
    return false;
  }
  unsigned long portNumber = 0;
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string::npos) {
      error = prefix + "lookup tcp/" + port + ": unknown port";
      return false;
    }
    if (port.size() > 5 || (portNumber = *parseDigits(port)) > 65535) {
      error = prefix + "address " + port + ": invalid port";
      return false;
    }
  }
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
    dualStack = true;
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      asio::io_context ioc;
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) {
        error = prefix + "lookup " + host + ": no such host";
        return false;
      }
      addr = results.begin()->endpoint().address();
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) {
          addr = r.endpoint().address();
          break;
        }
    }
    endpoint = tcp::endpoint(addr, static_cast<unsigned short>(portNumber));
  }
  acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNumber));
    dualStack = false;
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) {
    error = prefix + "socket: " + lowerFirst(ec.message());
    return false;
  }
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(endpoint, ec);
  if (ec) {
    error = prefix + "bind: " + lowerFirst(ec.message());
    acceptor.close();
    return false;
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = prefix + "listen: " + lowerFirst(ec.message());
    acceptor.close();
    return false;
  }
  return true;
}

}  // namespace kv::http
