#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace kv::http {

// Opens a listening socket on a "host:port" address the way Go's net.Listen("tcp", …) reads it (empty host:
// every interface; a name is resolved). On failure returns false with Go's wording of the error in error.
bool listenTCP(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, std::string& error);

}  // namespace kv::http
