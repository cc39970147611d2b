#pragma once
// The signal program's settings: its command line and environment turned into one value, or into the way
// the program ends at once (help, a malformed option, a short create key).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/ice_servers.h"
#include "relay/relay.h"
#ifdef KV_REDIS
#include "relay/redis_client.h"
#endif

namespace kv::signal {

struct Config {
  std::string listen = "127.0.0.1:8787";
  std::vector<std::string> origins;  // the -origins value split at every comma, untrimmed (the relay trims)
  std::string createKey;             // KORVELIN_CREATE_KEY, unchanged; empty: anyone may create
  relay::Options relay;              // everything but the store, which needs the program's context
  // Most open connections; nullopt when not given, for the program to derive from its descriptor limit.
  // 0: no limit.
  std::optional<std::uint64_t> maxConnections;
  // Most connections one client may have with a request in flight; 0: no limit. Without the option, on
  // whenever another per-client limit is: -client-polls + 16 (its long polls and a few requests beside),
  // or 32.
  std::uint64_t clientConnections = 0;
  std::string metricsListen;  // empty: no metrics listener
  // Worker threads, each with a context of its own; nullopt: as many as the CPUs the process may use
  // (KORVELIN_SIGNAL_THREADS forces a number, so a test can reproduce a many-core server on a small one).
  std::optional<unsigned> threads;
  // Short-lived TURN credentials at /v1/ice-servers; no urls: no such route. The secret comes from
  // KORVELIN_TURN_SECRET; the per-client rate and client policy are the relay's.
  relay::TurnOptions turn;
  // The -downloads folder, resolved to its real absolute path; empty: no downloads at /windows/.
  std::string downloads;
#ifdef KV_REDIS
  std::optional<relay::RedisAddress> redis;
  std::string redisPassword;  // KORVELIN_REDIS_PASSWORD
#endif
};

// What start-up does next: serve with config, or end with exitStatus after printing stderrText as it is
// (the option parser's messages) or logging logLine (with the logger's date prefix).
struct Startup {
  std::optional<Config> config;
  int exitStatus = 0;
  std::string stderrText;
  std::string logLine;
};

// Reads a variable of the environment; nullptr when unset.
using Environment = std::function<const char*(const char*)>;

// args: the command line without the program name; program: the name the option summary shows.
Startup parseConfig(const std::string& program, const std::vector<std::string>& args, const Environment& env);

}  // namespace kv::signal
