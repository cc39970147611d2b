#pragma once
// Figures for the operator in the Prometheus text format (version 0.0.4), served on an address of its own:
// what the relay holds, requests by route pattern and status, refusals by reason, connections, and the
// standard process figures. Counting costs one relaxed atomic increment; everything else is read at scrape
// time. Nothing secret and no room or ticket id ever appears.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "http/service.h"
#include "relay/ice_servers.h"
#include "relay/relay.h"

namespace kv::metrics {

// Answers counted per route pattern and status code, without locks or allocation.
class RequestCounts {
 public:
  // routes: the router's patterns; answers with any other route (the router's own, "") count under "".
  explicit RequestCounts(std::vector<std::string> routes);

  void count(std::string_view route, unsigned status);

  struct Entry {
    std::string route;
    unsigned status = 0;
    std::uint64_t count = 0;
  };
  // The pairs counted at least once, by route in the given order, then by status.
  std::vector<Entry> entries() const;

 private:
  static constexpr unsigned kFirstStatus = 100, kStatuses = 500;  // 100 to 599
  std::vector<std::string> routes_;  // the given ones, then ""
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
};

// The standard process collector's figures, where the platform offers them cheaply.
struct ProcessFigures {
  std::optional<double> cpuSeconds, openFds, maxFds, residentBytes, virtualBytes, startTime;
};
ProcessFigures readProcessFigures();

struct Snapshot {
  // Left out when the rooms live in a shared store: this instance cannot count them alone.
  std::optional<std::size_t> rooms;
  std::optional<std::size_t> tickets;
  int longPolls = 0;
  std::array<std::uint64_t, relay::kRefusalKinds> refusals{};
  std::uint64_t openConnections = 0;
  std::uint64_t acceptedConnections = 0;
  std::vector<RequestCounts::Entry> requests;
  // TURN credentials issued; left out when the program hands out none.
  std::optional<std::uint64_t> turnCredentials;
  ProcessFigures process;
};

// The exposition text of a snapshot.
std::string render(const Snapshot& s);

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Whether two "host:port" listen addresses would take the same socket: the same port, and the same host
// or a wildcard host ("", 0.0.0.0, ::) on either side.
bool sameListenAddress(std::string_view a, std::string_view b);

// The metrics listener: GET /metrics on an address of its own, served by our HTTP server; every other
// path answers 404.
class Exporter {
 public:
  // iceServers: the TURN credential route, when the program has one.
  Exporter(std::shared_ptr<relay::Relay> relay, const http::Server& server, const RequestCounts& requests,
           std::shared_ptr<const relay::IceServers> iceServers = nullptr);
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Binds the address as a listener of the service and serves it there; false with the error text when the
  // address cannot be bound. The service closes it with the rest.
  bool start(http::Service& service, const std::string& address, std::string& error);
  Snapshot snapshot() const;

 private:
  std::shared_ptr<relay::Relay> relay_;
  std::shared_ptr<const relay::IceServers> iceServers_;
  const http::Server& server_;
  const RequestCounts& requests_;
  http::Router router_;  // the listener's handler refers to it: the service is closed before the exporter goes
};

}  // namespace kv::metrics
