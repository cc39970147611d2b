// The signal program's command line and environment, turned into its settings or into its early end.
#include "signal/config.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>

namespace kv::signal {
namespace {

Startup parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return parseConfig("korvelin-signal", args, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(Config, Settings) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"defaults", {}, {},
       [](const Config& c) {
         EXPECT_EQ(c.listen, "127.0.0.1:8787");
         EXPECT_EQ(c.origins, std::vector<std::string>{""});
         EXPECT_EQ(c.createKey, "");
         EXPECT_FALSE(c.relay.attended);
         EXPECT_EQ(c.relay.maxRooms, 128u);
         EXPECT_EQ(c.relay.maxTickets, 128u);
         EXPECT_EQ(c.relay.maxPolls, 256);
         EXPECT_EQ(c.relay.clientRooms + c.relay.clientTickets + c.relay.clientCreateRate, 0u);
         EXPECT_EQ(c.relay.clientPolls, 0);
         EXPECT_TRUE(c.relay.clients.trustedProxies.empty());
         EXPECT_EQ(c.relay.clients.header, relay::ProxyHeader::xForwardedFor);
         EXPECT_FALSE(c.maxConnections);  // derived from the descriptor limit at start
         EXPECT_EQ(c.clientConnections, 0u);
         EXPECT_EQ(c.metricsListen, "");
         EXPECT_TRUE(c.turn.urls.empty());  // no credential route
       }},
      {"TURN addresses trimmed, the secret from the environment, the relay's client rate",
       {"-turn-urls", "turn:turn.example:3478, turns:turn.example:5349", "-turn-ttl", "600", "-client-create-rate", "9"},
       {{"KORVELIN_TURN_SECRET", " s3cret "}},
       [](const Config& c) {
         EXPECT_EQ(c.turn.urls, (std::vector<std::string>{"turn:turn.example:3478", "turns:turn.example:5349"}));
         EXPECT_EQ(c.turn.secret, " s3cret ");
         EXPECT_EQ(c.turn.ttl, std::chrono::seconds(600));
         EXPECT_EQ(c.turn.clientRate, 9u);
       }},
      {"TURN lifetime by default", {"-turn-urls", "turn:t.example"}, {{"KORVELIN_TURN_SECRET", "x"}},
       [](const Config& c) {
         EXPECT_EQ(c.turn.ttl, std::chrono::seconds(3600));
         EXPECT_EQ(c.turn.clientRate, 0u);
       }},
      {"a TURN secret alone changes nothing", {}, {{"KORVELIN_TURN_SECRET", "x"}},
       [](const Config& c) { EXPECT_TRUE(c.turn.urls.empty()); }},
      {"origins split at commas, untrimmed", {"-origins", "https://a.example, https://b.example,"}, {},
       [](const Config& c) {
         EXPECT_EQ(c.origins, (std::vector<std::string>{"https://a.example", " https://b.example", ""}));
       }},
      {"limits", {"-max-rooms=7", "-max-polls", "99999999999", "-client-polls", "3", "-client-rooms", "2",
                  "-client-tickets", "1", "-client-create-rate", "20", "-max-connections", "64", "--attended"}, {},
       [](const Config& c) {
         EXPECT_EQ(c.relay.maxRooms, 7u);
         EXPECT_EQ(c.relay.maxPolls, INT_MAX);  // clamped
         EXPECT_EQ(c.relay.clientPolls, 3);
         EXPECT_EQ(c.relay.clientRooms, 2u);
         EXPECT_EQ(c.relay.clientTickets, 1u);
         EXPECT_EQ(c.relay.clientCreateRate, 20u);
         EXPECT_EQ(c.maxConnections, 64u);
         EXPECT_EQ(c.clientConnections, 19u);  // -client-polls + 16
         EXPECT_TRUE(c.relay.attended);
       }},
      {"no connection limit", {"-max-connections", "0"}, {},
       [](const Config& c) { EXPECT_EQ(c.maxConnections, 0u); }},
      {"a per-client limit without polls", {"-client-rooms", "1"}, {},
       [](const Config& c) { EXPECT_EQ(c.clientConnections, 32u); }},
      {"per-client connections set, or off", {"-client-polls", "4", "-client-connections", "0"}, {},
       [](const Config& c) { EXPECT_EQ(c.clientConnections, 0u); }},
      {"per-client connections alone", {"-client-connections", "5"}, {},
       [](const Config& c) {
         EXPECT_EQ(c.clientConnections, 5u);
         EXPECT_EQ(c.relay.clientRooms, 0u);
       }},
      {"proxies and their header, in any letter case", {"-trusted-proxies", "127.0.0.1, ::1", "-proxy-header", "forwarded"},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.relay.clients.trustedProxies.size(), 2u);
         EXPECT_EQ(c.relay.clients.header, relay::ProxyHeader::forwarded);
       }},
      {"the create key unchanged", {}, {{"KORVELIN_CREATE_KEY", " 0123456789abcdef0123456789abcdef"}},
       [](const Config& c) { EXPECT_EQ(c.createKey, " 0123456789abcdef0123456789abcdef"); }},
      {"threads forced", {}, {{"KORVELIN_SIGNAL_THREADS", "24"}},
       [](const Config& c) { EXPECT_EQ(c.threads, 24u); }},
      {"threads as the CPUs allow", {}, {{"KORVELIN_SIGNAL_THREADS", ""}},
       [](const Config& c) { EXPECT_FALSE(c.threads); }},
      {"metrics on another port", {"-listen", ":8787", "-metrics-listen", "127.0.0.1:9787"}, {},
       [](const Config& c) { EXPECT_EQ(c.metricsListen, "127.0.0.1:9787"); }},
  };
  for (const auto& c : cases) {
    auto s = parse(c.args, c.env);
    ASSERT_TRUE(s.config) << c.what << ": " << s.stderrText << s.logLine;
    c.check(*s.config);
  }
}

TEST(Config, EarlyEnds) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string stderrStart, logLine;
  } cases[] = {
      {{"-h"}, {}, 0, "Usage of korvelin-signal:\n", ""},
      {{"-help"}, {}, 0, "Usage of korvelin-signal:\n", ""},
      {{"-nope"}, {}, 2, "flag provided but not defined: -nope\nUsage of korvelin-signal:\n", ""},
      {{"-max-rooms", "-1"}, {}, 2, "invalid value \"-1\" for flag -max-rooms: parse error\nUsage of ", ""},
      {{"-trusted-proxies", "10.0.0.0/8,proxy.example"}, {}, 2,
       "invalid value \"10.0.0.0/8,proxy.example\" for flag -trusted-proxies: bad address \"proxy.example\"\nUsage of ",
       ""},
      {{"-proxy-header", "X-Real-IP"}, {}, 2,
       "invalid value \"X-Real-IP\" for flag -proxy-header: not X-Forwarded-For or Forwarded\nUsage of ", ""},
      {{"-listen", "127.0.0.1:8787", "-metrics-listen", "127.0.0.1:8787"}, {}, 2,
       "invalid value \"127.0.0.1:8787\" for flag -metrics-listen: the -listen address\nUsage of ", ""},
      // A malformed option wins over a short key: options are read first.
      {{"-max-polls", "x"}, {{"KORVELIN_CREATE_KEY", "short"}}, 2, "invalid value \"x\" for flag -max-polls", ""},
      {{}, {{"KORVELIN_CREATE_KEY", std::string(31, 'k')}}, 1, "",
       "KORVELIN_CREATE_KEY must contain at least 32 characters"},
      {{}, {{"KORVELIN_SIGNAL_THREADS", "0"}}, 1, "", "KORVELIN_SIGNAL_THREADS must be a number from 1 to 1024"},
      {{}, {{"KORVELIN_SIGNAL_THREADS", "1025"}}, 1, "", "KORVELIN_SIGNAL_THREADS must be a number from 1 to 1024"},
      {{}, {{"KORVELIN_SIGNAL_THREADS", " 4"}}, 1, "", "KORVELIN_SIGNAL_THREADS must be a number from 1 to 1024"},
      {{"-turn-urls", "turn:t.example"}, {}, 1, "", "KORVELIN_TURN_SECRET must be set with -turn-urls"},
      {{"-turn-urls", "turn:t.example"}, {{"KORVELIN_TURN_SECRET", ""}}, 1, "",
       "KORVELIN_TURN_SECRET must be set with -turn-urls"},
      {{"-turn-urls", "turn:t.example,stun:s.example"}, {{"KORVELIN_TURN_SECRET", "x"}}, 2,
       "invalid value \"turn:t.example,stun:s.example\" for flag -turn-urls: not a turn: or turns: address "
       "\"stun:s.example\"\nUsage of ",
       ""},
      {{"-turn-urls", "turn:t.example,"}, {{"KORVELIN_TURN_SECRET", "x"}}, 2,
       "invalid value \"turn:t.example,\" for flag -turn-urls: not a turn: or turns: address \"\"", ""},
      {{"-turn-urls", "turn:t.example", "-turn-ttl", "0"}, {{"KORVELIN_TURN_SECRET", "x"}}, 2,
       "invalid value \"0\" for flag -turn-ttl: out of range", ""},
  };
  for (const auto& c : cases) {
    auto s = parse(c.args, c.env);
    EXPECT_FALSE(s.config) << c.args.size();
    EXPECT_EQ(s.exitStatus, c.status) << s.stderrText;
    EXPECT_TRUE(s.stderrText.starts_with(c.stderrStart)) << s.stderrText;
    EXPECT_EQ(s.logLine, c.logLine);
  }
  EXPECT_TRUE(parse({}, {{"KORVELIN_CREATE_KEY", std::string(32, 'k')}}).config);
}

}  // namespace
}  // namespace kv::signal
