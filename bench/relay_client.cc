// Load client for korvelin-signal: room rounds per second, long-poll wake latency, and the cost of parked
// long polls (RSS and CPU of the server process while 256 polls wait).
// Usage: relay_client HOST PORT SERVER_PID
//        relay_client --spread HOST PORT[,PORT...]   rounds and wakes only, each request on the next instance
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string host;
int port = 0;

std::string token(std::size_t n, std::mt19937_64& rng) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  std::size_t len = n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0);
  for (std::size_t i = 0; i < len; ++i) s += a[rng() % 64];
  // Canonical: clear the leftover bits of the last character.
  if (n % 3 == 1) s.back() = a[(std::strchr(a, s.back()) - a) & ~15];
  if (n % 3 == 2) s.back() = a[(std::strchr(a, s.back()) - a) & ~3];
  return s;
}

class Conn {
 public:
  explicit Conn(int toPort = port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(toPort));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      perror("connect");
      std::exit(1);
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { close(fd_); }
  void send(const std::string& method, const std::string& path, const std::string& headers, const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t off = 0;
    while (off < req.size()) {
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) std::exit(2);
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads one response; returns its status.
  int receive() {
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        int status = std::atoi(buf_.c_str() + 9);
        std::size_t length = 0;
        auto cl = buf_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
        if (buf_.size() >= end + 4 + length) {
          buf_.erase(0, end + 4 + length);
          return status;
        }
      }
      char tmp[65536];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) std::exit(3);
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  int request(const std::string& method, const std::string& path, const std::string& headers, const std::string& body = "") {
    send(method, path, headers, body);
    return receive();
  }

 private:
  int fd_;
  std::string buf_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Room rounds: PUT, three POSTs, three GETs, DELETE on fresh rooms, from 4 connections for 5 seconds. With
// several ports, each client takes them in turn request by request, as a round-robin proxy would.
void roomRounds(const std::vector<int>& ports) {
  std::atomic<long> rounds{0};
  std::atomic<bool> failed{false};
  auto until = Clock::now() + std::chrono::seconds(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<unsigned long>(t) * 7919 + 1);
      std::vector<std::unique_ptr<Conn>> conns;
      for (int p : ports) conns.push_back(std::make_unique<Conn>(p));
      std::size_t next = static_cast<std::size_t>(t);
      auto c = [&]() -> Conn& { return *conns[next++ % conns.size()]; };
      while (Clock::now() < until) {
        std::string room = token(16, rng), key = token(32, rng), close = token(32, rng);
        std::string keys = "X-Room-Key: " + key + "\r\n";
        bool ok = c().request("PUT", "/v1/rooms/" + room, keys + "X-Close-Key: " + close + "\r\n") == 201;
        for (int i = 0; i < 3; ++i) ok &= c().request("POST", "/v1/rooms/" + room + "?role=0", keys, token(60, rng)) == 204;
        for (int i = 0; i < 3; ++i)
          ok &= c().request("GET", "/v1/rooms/" + room + "?role=1&after=" + std::to_string(i), keys) == 200;
        ok &= c().request("DELETE", "/v1/rooms/" + room, keys + "X-Close-Key: " + close + "\r\n") == 204;
        if (!ok) failed = true;
        ++rounds;
      }
    });
  for (auto& t : threads) t.join();
  std::printf("room rounds/s: %.0f (8 requests each)%s\n", static_cast<double>(rounds.load()) / 5.0,
              failed ? "  [SOME REQUESTS FAILED]" : "");
}

// Wake latency: a POST answering a parked GET, measured from sending the POST to the GET's answer. The
// poll waits on pollPort, the post arrives on postPort.
void wakeLatency(int pollPort, int postPort) {
  {
    std::mt19937_64 rng(42);
    Conn poller(pollPort), poster(postPort), admin(postPort);
    std::vector<double> ms;
    for (int i = 0; i < 500; ++i) {
      std::string room = token(16, rng), key = token(32, rng), close = token(32, rng);
      std::string keys = "X-Room-Key: " + key + "\r\n";
      admin.request("PUT", "/v1/rooms/" + room, keys + "X-Close-Key: " + close + "\r\n");
      poller.send("GET", "/v1/rooms/" + room + "?role=1&after=0", keys);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto start = Clock::now();
      poster.send("POST", "/v1/rooms/" + room + "?role=0", keys, token(60, rng));
      int status = poller.receive();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      poster.receive();
      admin.request("DELETE", "/v1/rooms/" + room, keys + "X-Close-Key: " + close + "\r\n");
      if (status != 200) std::printf("wake answered %d\n", status);
    }
    std::printf("long-poll wake latency: p50 %.3f ms, p99 %.3f ms (500 wakes)\n", percentile(ms, 0.5), percentile(ms, 0.99));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--spread") {
    host = argv[2];
    std::vector<int> ports;
    for (std::string list = argv[3]; !list.empty();) {
      auto comma = list.find(',');
      ports.push_back(std::atoi(list.substr(0, comma).c_str()));
      list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    port = ports[0];
    roomRounds(ports);
    wakeLatency(ports[0], ports[ports.size() > 1 ? 1 : 0]);
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: relay_client HOST PORT SERVER_PID\n       relay_client --spread HOST PORT[,PORT...]\n");
    return 2;
  }
  host = argv[1];
  port = std::atoi(argv[2]);
  int pid = std::atoi(argv[3]);
  roomRounds({port});
  wakeLatency(port, port);

  // 256 parked polls: RSS and CPU of the server while they wait.
  {
    std::mt19937_64 rng(7);
    long before = rssKiB(pid);
    std::string room = token(16, rng), key = token(32, rng);
    Conn admin;
    admin.request("PUT", "/v1/rooms/" + room, "X-Room-Key: " + key + "\r\nX-Close-Key: " + token(32, rng) + "\r\n");
    std::vector<std::unique_ptr<Conn>> polls;
    for (int i = 0; i < 256; ++i) {
      polls.push_back(std::make_unique<Conn>());
      polls.back()->send("GET", "/v1/rooms/" + room + "?role=1&after=0", "X-Room-Key: " + key + "\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu0 = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double cpu1 = cpuSeconds(pid);
    long during = rssKiB(pid);
    Conn extra;
    int status = extra.request("GET", "/v1/rooms/" + room + "?role=1&after=0", "X-Room-Key: " + key + "\r\n");
    std::printf("256 parked polls: RSS %.1f MiB (%.1f MiB before), CPU %.3f s over 5 s while waiting, 257th poll -> %d\n",
                static_cast<double>(during) / 1024, static_cast<double>(before) / 1024, cpu1 - cpu0, status);
  }
  return 0;
}
