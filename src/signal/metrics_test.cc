#include "signal/metrics.h"

#include <gtest/gtest.h>

namespace kv::metrics {
namespace {

TEST(RequestCounts, CountsByRouteAndStatusAndFoldsTheRestIntoTheEmptyRoute) {
  RequestCounts counts({"/v1/rooms/{room}", "GET /healthz"});
  counts.count("/v1/rooms/{room}", 201);
  counts.count("/v1/rooms/{room}", 201);
  counts.count("/v1/rooms/{room}", 404);
  counts.count("GET /healthz", 204);
  counts.count("", 301);                  // answered by the router itself
  counts.count("/not/registered", 400);   // a pattern it was not told about
  counts.count("GET /healthz", 99);       // not a status: dropped
  counts.count("GET /healthz", 600);
  auto e = counts.entries();
  ASSERT_EQ(e.size(), 5u);
  auto is = [](const RequestCounts::Entry& x, std::string route, unsigned status, std::uint64_t n) {
    return x.route == route && x.status == status && x.count == n;
  };
  EXPECT_TRUE(is(e[0], "/v1/rooms/{room}", 201, 2));
  EXPECT_TRUE(is(e[1], "/v1/rooms/{room}", 404, 1));
  EXPECT_TRUE(is(e[2], "GET /healthz", 204, 1));
  EXPECT_TRUE(is(e[3], "", 301, 1));
  EXPECT_TRUE(is(e[4], "", 400, 1));
}

TEST(Render, WritesEveryFamilyWithHelpAndTypeAndEscapesLabelValues) {
  Snapshot s;
  s.rooms = 3;
  s.tickets = 1;
  s.longPolls = 2;
  s.refusals[static_cast<std::size_t>(relay::Refusal::forbiddenOrigin)] = 7;
  s.openConnections = 4;
  s.acceptedConnections = 9;
  s.requests = {{"/a\\b\"c\nd", 200, 5}};
  s.process.residentBytes = 1048576;
  s.process.startTime = 1765800000.25;
  const std::string text = render(s);

  for (const char* line : {
           "# TYPE korvelin_signal_rooms gauge\nkorvelin_signal_rooms 3\n",
           "# TYPE korvelin_signal_tickets gauge\nkorvelin_signal_tickets 1\n",
           "korvelin_signal_long_polls_waiting 2\n",
           "korvelin_signal_http_requests_total{route=\"/a\\\\b\\\"c\\nd\",code=\"200\"} 5\n",
           "korvelin_signal_refusals_total{reason=\"forbidden_origin\"} 7\n",
           "korvelin_signal_refusals_total{reason=\"client_create_rate\"} 0\n",
           "korvelin_signal_open_connections 4\n",
           "# TYPE korvelin_signal_accepted_connections_total counter\nkorvelin_signal_accepted_connections_total 9\n",
           "process_resident_memory_bytes 1048576\n",
           "process_start_time_seconds 1765800000.25\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  // What the platform did not report is left out rather than shown as 0.
  EXPECT_EQ(text.find("process_open_fds"), std::string::npos);
  // Every sample's family is introduced by its HELP and TYPE lines.
  std::size_t helps = 0, types = 0;
  for (std::size_t at = 0; (at = text.find("# HELP ", at)) != std::string::npos; ++at) ++helps;
  for (std::size_t at = 0; (at = text.find("# TYPE ", at)) != std::string::npos; ++at) ++types;
  EXPECT_EQ(helps, 9u);
  EXPECT_EQ(types, 9u);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Render, CountsTurnCredentialsOnlyWhereTheyAreHandedOut) {
  Snapshot s;
  EXPECT_EQ(render(s).find("turn_credentials"), std::string::npos);
  s.turnCredentials = 6;
  EXPECT_NE(render(s).find("# TYPE korvelin_signal_turn_credentials_issued_total counter\n"
                           "korvelin_signal_turn_credentials_issued_total 6\n"),
            std::string::npos);
}

TEST(ProcessFigures, ReportsThisProcess) {
  auto f = readProcessFigures();
  ASSERT_TRUE(f.residentBytes && f.startTime && f.cpuSeconds);
  EXPECT_GT(*f.residentBytes, 0);
  EXPECT_GT(*f.startTime, 1.7e9);
#ifndef _WIN32  // under Wine the handle count is not known
  ASSERT_TRUE(f.openFds && f.maxFds);
  EXPECT_GE(*f.openFds, 3);  // at least the standard streams
#endif
}

TEST(SameListenAddress, RefusesOnlyAddressesThatWouldShareASocket) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"127.0.0.1:8787", "127.0.0.1:8787", true},
      {"127.0.0.1:8787", "127.0.0.1:08787", true},
      {":8787", "127.0.0.1:8787", true},
      {"0.0.0.0:8787", "10.0.0.1:8787", true},
      {"[::]:8787", "[::1]:8787", true},
      {"LOCALHOST:9000", "localhost:9000", true},
      {"127.0.0.1:8788", "127.0.0.1:8787", false},
      {"127.0.0.2:8787", "127.0.0.1:8787", false},
      {"127.0.0.1:0", "127.0.0.1:0", true},  // the very same text is refused even so
      {"127.0.0.1:0", ":0", false},
      {"bad", "127.0.0.1:8787", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameListenAddress(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(sameListenAddress(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace kv::metrics
