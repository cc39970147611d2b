#include "relay/redis_server_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kv::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

int freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace

std::shared_ptr<RedisServerFixture> RedisServerFixture::shared() {
  static std::shared_ptr<RedisServerFixture> server = []() -> std::shared_ptr<RedisServerFixture> {
    if (!onPath("redis-server")) return nullptr;
    std::shared_ptr<RedisServerFixture> s(new RedisServerFixture);
    for (int attempt = 0; attempt < 3; ++attempt)
      if (s->start()) return s;
    throw std::runtime_error("redis-server did not start");
  }();
  return server;
}

bool RedisServerFixture::start() {
  port_ = freePort();
  char pattern[] = "/tmp/kv-redis-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  dir_ = pattern;
  const std::string port = std::to_string(port_);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    freopen("/dev/null", "w", stdout);
    execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--dir", dir_.c_str(),
           "--save", "", "--appendonly", "no", "--daemonize", "no", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    if (command("PING") == "+PONG") return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;  // the port was taken after all
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

RedisServerFixture::~RedisServerFixture() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string RedisServerFixture::command(const std::string& line) const {
  try {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    asio::write(s, asio::buffer(line + "\r\n"));
    asio::streambuf reply;
    asio::read_until(s, reply, "\r\n");
    std::string text(asio::buffers_begin(reply.data()), asio::buffers_end(reply.data()));
    return text.substr(0, text.find("\r\n"));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kv::relay
