#pragma once
// A Redis connection for the relay's shared state: hiredis does the protocol, this class drives its
// asynchronous context on one Asio executor (read/write readiness of the socket through a
// posix::stream_descriptor), reconnects after a failure, and hands each reply back to the executor of the
// coroutine that asked. A second connection keeps one subscription for wake-ups between instances.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::relay {

// A Redis server as given on the command line: "host:port" or "redis://[user@]host[:port][/db]".
struct RedisAddress {
  std::string host;
  int port = 6379;
  std::string user;
  int db = 0;
};
// nullopt with a reason in error when the text is not such an address. A password in the text is refused:
// it would show in the process list; it comes from the environment instead.
std::optional<RedisAddress> parseRedisAddress(std::string_view text, std::string& error);

struct RedisReply {
  enum Type { failed, error, nil, integer, string, status, array };
  Type type = failed;  // failed: the server could not be reached or the connection broke before the reply
  long long number = 0;
  std::string str;  // string, status and error texts
  std::vector<RedisReply> elements;
  bool ok() const { return type != failed && type != error; }
};

// How long the relay waits for Redis, and how much it lets pile up while waiting.
struct RedisLimits {
  // A command without a reply after this fails, and so does every command sent after it: the server has
  // stopped answering (paused, overloaded, or the path to it black-holed), so the connection is dropped and
  // made again.
  std::chrono::milliseconds commandTimeout{2000};
  // Commands sent and not yet answered; beyond this a command fails at once instead of queueing.
  std::size_t maxInFlight = 1024;
};

class RedisClient : public std::enable_shared_from_this<RedisClient> {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // All hiredis work happens on executor. log gets one line per change of the connection's state (no keys,
  // no values). onMessage runs on executor for each message on channel; onSubscribed each time the
  // subscription is (re)established, since messages published while it was down are lost.
  static std::shared_ptr<RedisClient> create(boost::asio::any_io_executor executor, RedisAddress address,
                                             std::string password, std::function<void(std::string_view)> log,
                                             RedisLimits limits = {});
  ~RedisClient();

  void subscribe(std::string channel, std::function<void(std::string_view)> onMessage,
                 std::function<void()> onSubscribed);
  // Connects both connections; commands sent before the connection is up wait for it.
  void start();

  // One command. A reply of type failed when the connection is down or breaks first, when the command times
  // out, or when too many are in flight.
  boost::asio::awaitable<RedisReply> command(std::vector<std::string> args);
  // EVALSHA of a script, loading it with EVAL when the server does not know it (after a restart). With until,
  // a reply that has not come by then is failed too (the command itself stays in flight).
  boost::asio::awaitable<RedisReply> eval(const std::string& script, const std::string& sha1,
                                          std::vector<std::string> keys, std::vector<std::string> args,
                                          std::optional<Deadline> until = std::nullopt);

  // Whether the command connection is up (for the start-up check and tests).
  bool connected() const;
  // Once nothing runs on the executor any more, and before its context goes: frees both hiredis
  // connections (commands still in flight fail) and drops the timers, none of which may outlive the
  // context. Nothing connects again afterwards. A client destroyed without it frees its connections then,
  // which needs the context still there.
  void close();

  struct Pending;

 private:
  struct Connection;
  struct Sweep;
  RedisClient(boost::asio::any_io_executor executor, RedisAddress address, std::string password,
              std::function<void(std::string_view)> log, RedisLimits limits);
  void connect(Connection& c);
  void scheduleReconnect(Connection& c);
  // Closes the connection now, failing what it has in flight, and makes it again after the reconnect delay.
  void drop(Connection& c);
  // Frees the connection's hiredis context, failing what it has in flight; true when it was connected (its
  // disconnect callback has then run).
  bool release(Connection& c);
  void send(std::vector<std::string> args, std::unique_ptr<Pending> pending);
  void answered(Pending& p);
  // Fails the commands whose own deadline has passed, and drops the connections when the oldest command has
  // waited longer than the command time-out; runs while anything is in flight.
  void armSweep();
  void sweep();

  boost::asio::any_io_executor executor_;
  RedisAddress address_;
  std::string password_;
  std::function<void(std::string_view)> log_;
  RedisLimits limits_;
  std::list<Pending*> inFlight_;  // in the order sent, which is the order Redis answers in
  std::unique_ptr<Sweep> sweep_;
  bool stallReported_ = false;
  bool closed_ = false;  // close() has run: no reconnecting, no logging of the connections' end
  std::unique_ptr<Connection> commands_;
  std::unique_ptr<Connection> subscriber_;
  std::string channel_;
  std::function<void(std::string_view)> onMessage_;
  std::function<void()> onSubscribed_;
};

}  // namespace kv::relay
