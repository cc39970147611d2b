#include "relay/redis_client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "base/address.h"
#include "base/decimal.h"

namespace kv::relay {

namespace asio = boost::asio;

namespace {

constexpr auto kReconnectDelay = std::chrono::milliseconds(250);

bool parsePort(std::string_view s, int& port) {
  auto number = parseDigits(s);
  if (!number || *number == 0 || *number > 65535) return false;
  port = static_cast<int>(*number);
  return true;
}

RedisReply convert(const redisReply* r) {
  RedisReply out;
  if (!r) return out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.type = RedisReply::string; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_STATUS: out.type = RedisReply::status; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_ERROR: out.type = RedisReply::error; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_INTEGER: out.type = RedisReply::integer; out.number = r->integer; break;
    case REDIS_REPLY_NIL: out.type = RedisReply::nil; break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::array;
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default: out.type = RedisReply::error; out.str = "unexpected reply"; break;
  }
  return out;
}

// The socket of one hiredis context as an Asio descriptor. hiredis says when it wants to read or write;
// each readiness wait calls back into hiredis, which re-arms what it still wants. The descriptor never owns
// the socket: hiredis closes it.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::any_io_executor ex, redisAsyncContext* c) : sd(ex), ac(c) {}
  asio::posix::stream_descriptor sd;
  redisAsyncContext* ac;
  bool wantRead = false, wantWrite = false, reading = false, writing = false;

  void armRead() { arm(wantRead, reading, asio::posix::descriptor_base::wait_read, redisAsyncHandleRead); }
  void armWrite() { arm(wantWrite, writing, asio::posix::descriptor_base::wait_write, redisAsyncHandleWrite); }
  // One readiness wait at a time per direction; the flags are members of this object, which the wait keeps.
  void arm(bool& want, bool& waiting, asio::posix::descriptor_base::wait_type type,
           void (*handle)(redisAsyncContext*)) {
    want = true;
    if (waiting || !ac) return;
    waiting = true;
    sd.async_wait(type, [self = shared_from_this(), &want, &waiting, handle](boost::system::error_code ec) {
      waiting = false;
      if (!ec && self->ac && want) handle(self->ac);
    });
  }
  void cleanup() {
    ac = nullptr;
    wantRead = wantWrite = false;
    boost::system::error_code ec;
    sd.cancel(ec);
    sd.release();
  }
  // hiredis holds a plain pointer to this; the shared owner is kept here until cleanup.
  std::shared_ptr<Watch> keep;
};

void addRead(void* p) { static_cast<Watch*>(p)->armRead(); }
void delRead(void* p) { static_cast<Watch*>(p)->wantRead = false; }
void addWrite(void* p) { static_cast<Watch*>(p)->armWrite(); }
void delWrite(void* p) { static_cast<Watch*>(p)->wantWrite = false; }
void cleanupWatch(void* p) {
  auto* w = static_cast<Watch*>(p);
  auto keep = std::move(w->keep);  // w stays alive until this returns, and as long as a wait holds it
  w->cleanup();
}

}  // namespace

std::optional<RedisAddress> parseRedisAddress(std::string_view text, std::string& error) {
  RedisAddress a;
  std::string_view rest = text;
  bool url = false;
  if (rest.starts_with("redis://")) {
    url = true;
    rest.remove_prefix(8);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      std::string_view db = rest.substr(slash + 1);
      rest = rest.substr(0, slash);
      if (!db.empty()) {
        auto number = db[0] == '+' ? std::nullopt : parseDecimal(db);  // "-0" is database 0
        if (!number || *number < 0 || *number > std::numeric_limits<int>::max()) {
          error = "bad database number";
          return std::nullopt;
        }
        a.db = static_cast<int>(*number);
      }
    }
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
      std::string_view user = rest.substr(0, at);
      rest = rest.substr(at + 1);
      if (user.find(':') != std::string_view::npos) {
        error = "a password does not belong on the command line; set KORVELIN_REDIS_PASSWORD";
        return std::nullopt;
      }
      a.user = std::string(user);
    }
  } else if (rest.find("://") != std::string_view::npos) {
    error = "only redis:// addresses are supported";
    return std::nullopt;
  }
  HostPortError why;
  auto hp = splitHostPort(rest, &why);
  if (!hp) {
    error = why == HostPortError::missingBracket ? "missing ]" : "bad address";
    return std::nullopt;
  }
  if (!hp->hasPort && !url) {
    error = "missing port in address";
    return std::nullopt;
  }
  std::string_view host = hp->host, port = hp->port;
  if (host.empty()) {
    error = "missing host";
    return std::nullopt;
  }
  a.host = std::string(host);
  if (!port.empty() || !url) {
    if (!parsePort(port, a.port)) {
      error = "bad port";
      return std::nullopt;
    }
  }
  return a;
}

struct RedisClient::Connection {
  bool subscriber = false;
  redisAsyncContext* ac = nullptr;
  bool up = false;
  bool reported = false;  // a failure to reach the server has been logged since it was last up
  std::unique_ptr<asio::steady_timer> retry;
};

// A command's completion: its reply goes to the executor of whoever asked. Owned by hiredis from the send
// until its reply (or the connection's end) comes back through the callback.
struct RedisClient::Pending {
  virtual ~Pending() = default;
  virtual void complete(RedisReply reply) = 0;
  std::vector<std::string> retry;  // the EVAL form of an EVALSHA, for a server that lost its scripts
  RedisClient* client = nullptr;
  std::chrono::steady_clock::time_point sent;
  std::optional<Deadline> until;
  bool completed = false;  // failed by its own deadline; the late reply is dropped
  std::list<Pending*>::iterator at;
};

struct RedisClient::Sweep {
  explicit Sweep(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool armed = false;
};

namespace {

template <class Handler>
struct PendingHandler : RedisClient::Pending {
  explicit PendingHandler(Handler h) : handler(std::move(h)) {}
  void complete(RedisReply reply) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(reply)]() mutable { std::move(h)(std::move(r)); });
  }
  Handler handler;
};

}  // namespace

RedisClient::RedisClient(asio::any_io_executor executor, RedisAddress address, std::string password,
                         std::function<void(std::string_view)> log, RedisLimits limits)
    : executor_(std::move(executor)), address_(std::move(address)), password_(std::move(password)),
      log_(std::move(log)), limits_(limits), sweep_(std::make_unique<Sweep>(executor_)),
      commands_(std::make_unique<Connection>()), subscriber_(std::make_unique<Connection>()) {
  subscriber_->subscriber = true;
}

// Without close(), while the executor's context still runs (a client dropped early): the same freeing.
RedisClient::~RedisClient() {
  closed_ = true;
  for (auto* c : {commands_.get(), subscriber_.get()}) release(*c);
}

std::shared_ptr<RedisClient> RedisClient::create(asio::any_io_executor executor, RedisAddress address,
                                                 std::string password, std::function<void(std::string_view)> log,
                                                 RedisLimits limits) {
  return std::shared_ptr<RedisClient>(new RedisClient(std::move(executor), std::move(address), std::move(password),
                                                      std::move(log), limits));
}

void RedisClient::subscribe(std::string channel, std::function<void(std::string_view)> onMessage,
                            std::function<void()> onSubscribed) {
  channel_ = std::move(channel);
  onMessage_ = std::move(onMessage);
  onSubscribed_ = std::move(onSubscribed);
}

void RedisClient::start() {
  asio::post(executor_, [self = shared_from_this()] {
    self->connect(*self->commands_);
    if (!self->channel_.empty()) self->connect(*self->subscriber_);
  });
}

bool RedisClient::connected() const { return commands_->up; }

void RedisClient::close() {
  closed_ = true;
  for (auto* c : {commands_.get(), subscriber_.get()}) {
    c->retry.reset();
    release(*c);
  }
  sweep_.reset();
}

namespace {

struct Context {
  RedisClient* client;
  void* connection;
};

}  // namespace

void RedisClient::connect(Connection& c) {
  if (closed_) return;
  const std::string where = address_.host + ":" + std::to_string(address_.port);
  redisAsyncContext* ac = redisAsyncConnect(address_.host.c_str(), address_.port);
  auto fail = [&](std::string_view why) {
    if (!c.reported && !c.subscriber) log_("redis: cannot reach " + where + ": " + std::string(why));
    c.reported = true;
    scheduleReconnect(c);
  };
  if (!ac) return fail("out of memory");
  if (ac->err) {
    std::string why = ac->errstr;
    redisAsyncFree(ac);
    return fail(why);
  }
  // An idle connection to a server that vanished (the subscriber's is idle most of the time) is found out by
  // TCP keepalive; a busy one by the command time-out.
  redisEnableKeepAlive(&ac->c);
  auto watch = std::make_shared<Watch>(executor_, ac);
  boost::system::error_code ec;
  watch->sd.assign(ac->c.fd, ec);
  if (ec) {
    redisAsyncFree(ac);
    return fail(ec.message());
  }
  watch->keep = watch;
  ac->ev.data = watch.get();
  ac->ev.addRead = addRead;
  ac->ev.delRead = delRead;
  ac->ev.addWrite = addWrite;
  ac->ev.delWrite = delWrite;
  ac->ev.cleanup = cleanupWatch;
  ac->data = new Context{this, &c};
  c.ac = ac;

  redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* ac, int status) {
    auto* ctx = static_cast<Context*>(ac->data);
    auto& c = *static_cast<Connection*>(ctx->connection);
    auto* self = ctx->client;
    if (status == REDIS_OK) {
      c.up = true;
      if (!c.subscriber)
        self->log_("redis: connected to " + self->address_.host + ":" + std::to_string(self->address_.port));
      c.reported = false;
      return;
    }
    // hiredis frees the context after this, without a disconnect callback.
    std::string why = ac->errstr;
    delete ctx;
    c.ac = nullptr;
    c.up = false;
    if (!c.reported && !c.subscriber)
      self->log_("redis: cannot reach " + self->address_.host + ":" + std::to_string(self->address_.port) + ": " + why);
    c.reported = true;
    self->scheduleReconnect(c);
  });
  redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* ac, int status) {
    auto* ctx = static_cast<Context*>(ac->data);
    auto& c = *static_cast<Connection*>(ctx->connection);
    auto* self = ctx->client;
    std::string why = ac->errstr;
    delete ctx;
    c.ac = nullptr;
    c.up = false;
    if (self->closed_) return;  // freed by close(): nothing was lost, nothing to make again
    if (!c.subscriber) self->log_("redis: connection lost" + (why.empty() ? std::string() : ": " + why));
    self->scheduleReconnect(c);
  });

  auto sendRaw = [ac](std::vector<std::string> args, redisCallbackFn* fn, void* data) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAsyncCommandArgv(ac, fn, data, static_cast<int>(argv.size()), argv.data(), lens.data());
  };
  auto logError = [](redisAsyncContext* ac, void* r, void*) {
    auto* reply = static_cast<redisReply*>(r);
    if (reply && reply->type == REDIS_REPLY_ERROR) {
      auto* ctx = static_cast<Context*>(ac->data);
      ctx->client->log_("redis: " + std::string(reply->str, reply->len));
    }
  };
  if (!password_.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!address_.user.empty()) auth.push_back(address_.user);
    auth.push_back(password_);
    sendRaw(std::move(auth), logError, nullptr);
  }
  if (c.subscriber) {
    sendRaw({"SUBSCRIBE", channel_}, [](redisAsyncContext* ac, void* r, void*) {
      auto* reply = static_cast<redisReply*>(r);
      if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
      auto* ctx = static_cast<Context*>(ac->data);
      std::string_view kind(reply->element[0]->str ? reply->element[0]->str : "", reply->element[0]->len);
      if (kind == "message" && reply->element[2]->type == REDIS_REPLY_STRING) {
        if (ctx->client->onMessage_) ctx->client->onMessage_({reply->element[2]->str, reply->element[2]->len});
      } else if (kind == "subscribe") {
        if (ctx->client->onSubscribed_) ctx->client->onSubscribed_();
      }
    }, nullptr);
  } else {
    if (address_.db) sendRaw({"SELECT", std::to_string(address_.db)}, logError, nullptr);
    sendRaw({"PING"}, nullptr, nullptr);  // completes the connection even when nothing else is asked
  }
}

void RedisClient::scheduleReconnect(Connection& c) {
  if (closed_) return;
  if (!c.retry) c.retry = std::make_unique<asio::steady_timer>(executor_);
  c.retry->expires_after(kReconnectDelay);
  c.retry->async_wait([self = shared_from_this(), &c](boost::system::error_code ec) {
    if (!ec && !c.ac) self->connect(c);
  });
}

void RedisClient::send(std::vector<std::string> args, std::unique_ptr<Pending> pending) {
  auto* ac = commands_->ac;
  if (!ac || inFlight_.size() >= limits_.maxInFlight) {
    pending->complete(RedisReply{});
    return;
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto onReply = [](redisAsyncContext*, void* r, void* data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    auto* self = p->client;
    self->answered(*p);
    if (p->completed) return;
    RedisReply reply = convert(static_cast<redisReply*>(r));
    if (reply.type == RedisReply::error && reply.str.starts_with("NOSCRIPT") && !p->retry.empty()) {
      auto args = std::move(p->retry);
      p->retry.clear();
      self->send(std::move(args), std::move(p));
      return;
    }
    p->complete(std::move(reply));
  };
  if (redisAsyncCommandArgv(ac, onReply, pending.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) !=
      REDIS_OK) {
    pending->complete(RedisReply{});
    return;
  }
  pending->client = this;
  pending->sent = std::chrono::steady_clock::now();
  pending->at = inFlight_.insert(inFlight_.end(), pending.get());
  pending.release();
  armSweep();
}

void RedisClient::answered(Pending& p) {
  inFlight_.erase(p.at);
  stallReported_ = false;
}

void RedisClient::armSweep() {
  if (!sweep_ || sweep_->armed || inFlight_.empty()) return;
  sweep_->armed = true;
  // Fine enough for deadlines of seconds; the timer runs only while commands wait.
  sweep_->timer.expires_after(std::min<std::chrono::steady_clock::duration>(limits_.commandTimeout / 4,
                                                                            std::chrono::milliseconds(50)));
  sweep_->timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !self->sweep_) return;
    self->sweep_->armed = false;
    self->sweep();
  });
}

void RedisClient::sweep() {
  const auto now = std::chrono::steady_clock::now();
  if (!inFlight_.empty() && now - inFlight_.front()->sent >= limits_.commandTimeout) {
    if (!stallReported_)
      log_("redis: no answer within " + std::to_string(limits_.commandTimeout.count()) + " ms; reconnecting");
    stallReported_ = true;
    drop(*commands_);
    // Wake-ups travel the same way: a subscription on a dead path would miss them unnoticed.
    drop(*subscriber_);
  }
  for (auto* p : inFlight_)
    if (!p->completed && p->until && now >= *p->until) {
      p->completed = true;
      p->complete(RedisReply{});
    }
  armSweep();
}

void RedisClient::drop(Connection& c) {
  // A connected context's disconnect callback makes it again; one still connecting has none.
  if (c.ac && !release(c)) scheduleReconnect(c);
}

bool RedisClient::release(Connection& c) {
  auto* ac = c.ac;
  if (!ac) return false;
  const bool connected = (ac->c.flags & REDIS_CONNECTED) != 0;
  auto* ctx = static_cast<Context*>(ac->data);
  // Fails every command in flight through its callback, lets go of the socket's watch (cleanupWatch), and
  // runs the disconnect callback when it was connected, which deletes ctx.
  redisAsyncFree(ac);
  if (!connected) {
    delete ctx;
    c.ac = nullptr;
    c.up = false;
  }
  return connected;
}

asio::awaitable<RedisReply> RedisClient::command(std::vector<std::string> args) {
  return eval({}, {}, {}, std::move(args));
}

asio::awaitable<RedisReply> RedisClient::eval(const std::string& script, const std::string& sha1,
                                              std::vector<std::string> keys, std::vector<std::string> args,
                                              std::optional<Deadline> until) {
  std::vector<std::string> command, retry;
  if (script.empty()) {
    command = std::move(args);
  } else {
    command = {"EVALSHA", sha1, std::to_string(keys.size())};
    command.insert(command.end(), keys.begin(), keys.end());
    command.insert(command.end(), args.begin(), args.end());
    retry = command;
    retry[0] = "EVAL";
    retry[1] = script;
  }
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(RedisReply)>(
      [self = shared_from_this(), until](auto handler, std::vector<std::string> command,
                                         std::vector<std::string> retry) {
        auto p = std::make_unique<PendingHandler<std::decay_t<decltype(handler)>>>(std::move(handler));
        p->retry = std::move(retry);
        p->until = until;
        asio::post(self->executor_, [self, command = std::move(command), p = std::move(p)]() mutable {
          self->send(std::move(command), std::move(p));
        });
      },
      asio::use_awaitable, std::move(command), std::move(retry));
}

}  // namespace kv::relay
