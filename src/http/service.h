#pragma once
// The frame every program of ours serves HTTP in: the io contexts and the threads that run them, the
// listeners with a server each, the orderly drain and the close order. A program makes one Service, opens
// its listeners, hands each its handler, runs, and at the end closes the whole in the one order that is
// safe: servers closed, nothing running any more, the program's own objects let go of what they keep on
// the contexts, then the listeners, then the contexts (with every coroutine still queued on them), and
// only then the servers, which those coroutines refer to.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/server.h"

namespace kv::http {

class Service;

// One listening socket (on a strand of the service's first context) and, once serve() is called, the
// server behind it.
class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port the socket is bound to (the one the system chose for port 0).
  unsigned short port() const;
  // Makes the server and starts accepting (once the contexts run). With spread, the server's connections go
  // to every context of the service in turn, each run by one thread; otherwise they stay on the first
  // context, each on a strand. ended is told, on the first context, the error that ended accepting
  // (operation_aborted after close()). Call once.
  Server& serve(Handler handler, ServerOptions options, bool spread = false,
                std::function<void(boost::system::error_code)> ended = {});
  Server* server() { return server_.get(); }
  // The strand the socket is on: drain() runs there, and runs at once when asked from there.
  asio::any_io_executor executor() { return acceptor_->get_executor(); }
  // An orderly stop of this listener's server (Server::shutdown), then done() on the first context.
  void drain(std::chrono::milliseconds bound, std::function<void()> done);
  // Closes the socket; the server, if any, stops accepting.
  void close();

 private:
  friend class Service;
  explicit Listener(Service& service);
  Service& service_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<Server> server_;
};

class Service {
 public:
  // contexts io contexts, each run by threadsEach threads. A context of one thread is made for one (no
  // locking inside it). Each context's reactor is opened here, so that a count of the process's descriptors
  // made afterwards sees them all.
  explicit Service(unsigned contexts = 1, unsigned threadsEach = 1);
  // close() with nothing of the caller's to let go of.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The first context: the listeners' strands, and where a program puts its own timers.
  asio::io_context& context() { return *contexts_.front(); }

  // Opens a listener on a "host:port" address (listenTCP's reading and error texts); null with the error
  // text when it cannot be bound.
  Listener* listen(const std::string& address, std::string& error);

  // Starts the threads and returns.
  void start();
  // start(), with the calling thread as one of the first context's; returns once the contexts have stopped
  // and every thread has ended.
  void run();
  // Stops every context; any thread, more than once.
  void stop();

  // The close order above. beforeContexts runs once nothing of the service runs any more, before the
  // listeners and the contexts go: where the program lets go of its timers and rooms on the contexts.
  // Afterwards nothing of the service runs or refers to the handlers' objects. Idempotent.
  void close(const std::function<void()>& beforeContexts = {});

 private:
  friend class Listener;
  void join();
  unsigned threadsEach_;
  // Declared before the contexts, so that the servers go after them (the queued coroutines refer to them).
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

}  // namespace kv::http
