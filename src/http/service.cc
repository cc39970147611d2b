#include "http/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/listen.h"

namespace kv::http {

Listener::Listener(Service& service) : service_(service), acceptor_(std::in_place, asio::make_strand(service.context())) {}

unsigned short Listener::port() const {
  boost::system::error_code ec;
  auto endpoint = acceptor_ ? acceptor_->local_endpoint(ec) : asio::ip::tcp::endpoint{};
  return ec ? 0 : endpoint.port();
}

Server& Listener::serve(Handler handler, ServerOptions options, bool spread,
                        std::function<void(boost::system::error_code)> ended) {
  server_ = std::make_unique<Server>(service_.context(), std::move(handler), std::move(options));
  if (spread) {
    std::vector<asio::io_context*> workers;
    for (auto& c : service_.contexts_) workers.push_back(c.get());
    server_->spread(std::move(workers));
  }
  asio::co_spawn(acceptor_->get_executor(), server_->serve(*acceptor_),
                 [ended = std::move(ended)](std::exception_ptr, boost::system::error_code ec) {
                   if (ended) ended(ec);
                 });
  return *server_;
}

void Listener::drain(std::chrono::milliseconds bound, std::function<void()> done) {
  asio::co_spawn(acceptor_->get_executor(), server_->shutdown(bound),
                 [done = std::move(done)](std::exception_ptr) { done(); });
}

void Listener::close() {
  boost::system::error_code ec;
  if (acceptor_ && acceptor_->is_open()) acceptor_->close(ec);
}

Service::Service(unsigned contexts, unsigned threadsEach) : threadsEach_(std::max(1u, threadsEach)) {
  for (unsigned i = 0; i < std::max(1u, contexts); ++i) {
    // One thread to a context needs no locking inside it; more take the default.
    contexts_.push_back(threadsEach_ == 1 ? std::make_unique<asio::io_context>(1)
                                          : std::make_unique<asio::io_context>());
    // A context opens its reactor's descriptors with its first timer or socket; make them now, so that a
    // count of descriptors sees them and not only the first connection each context takes.
    asio::steady_timer opensReactor(*contexts_.back());
  }
}

Service::~Service() { close(); }

Listener* Service::listen(const std::string& address, std::string& error) {
  std::unique_ptr<Listener> listener(new Listener(*this));
  if (!listenTCP(*listener->acceptor_, address, error)) return nullptr;
  listeners_.push_back(std::move(listener));
  return listeners_.back().get();
}

void Service::start() {
  for (auto& c : contexts_)
    for (unsigned i = 0; i < threadsEach_; ++i)
      threads_.emplace_back([&c = *c] {
        auto work = asio::make_work_guard(c);
        c.run();
      });
}

void Service::run() {
  // The calling thread is the first context's first.
  for (std::size_t k = 0; k < contexts_.size(); ++k)
    for (unsigned i = k == 0 ? 1 : 0; i < threadsEach_; ++i)
      threads_.emplace_back([&c = *contexts_[k]] {
        auto work = asio::make_work_guard(c);
        c.run();
      });
  {
    auto work = asio::make_work_guard(context());
    context().run();
  }
  join();
}

void Service::stop() {
  for (auto& c : contexts_) c->stop();
}

void Service::join() {
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void Service::close(const std::function<void()>& beforeContexts) {
  if (closed_) return;
  closed_ = true;
  for (auto& l : listeners_)
    if (l->server_) l->server_->close();
  stop();
  join();
  // Nothing runs any more.
  if (beforeContexts) beforeContexts();
  for (auto& l : listeners_) l->acceptor_.reset();
  // With the contexts go the coroutines and handlers still queued there; the servers they refer to go with
  // the listeners, in the destructor.
  contexts_.clear();
}

}  // namespace kv::http
