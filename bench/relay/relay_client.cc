// Load client for korvelin-signal.
//   relay_client rounds HOST PORT SECONDS [THREADS CONNECTIONS]
//       room rounds (PUT, three POSTs, three GETs, DELETE on a fresh room) per second, from CONNECTIONS
//       kept-alive connections (default 64) spread over THREADS event loops (default 2), like wrk -t2 -c64.
//   relay_client wake HOST PORT COUNT
//       long-poll wake latency: from sending a POST to a parked GET's answer, COUNT times; prints p50/p99.
//   relay_client parked HOST PORT SERVER_PID
//       RSS and CPU of the server process while 256 long polls wait, and the 257th poll's answer.
// Every mode prints one line of "name value" pairs after a label, so scripts can pick the figures out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
// PORT may list several instances of one relay (comma-separated): connection i goes to ports[i % n], and
// the wake measure parks its poll on the first and posts on the second.
std::vector<int> ports;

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

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string requestText(const std::string& method, const std::string& path, const std::string& headers,
                        const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes one whole response off the front of buf; returns its status, or 0 when it is not complete yet.
int takeResponse(std::string& buf) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t length = 0;
  auto cl = buf.find("Content-Length: ");
  if (cl != std::string::npos && cl < end) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  if (buf.size() < end + 4 + length) return 0;
  int status = std::atoi(buf.c_str() + 9);
  buf.erase(0, end + 4 + length);
  return status;
}

// A blocking connection, for the latency and parked-poll measures.
class Conn {
 public:
  explicit Conn(int port = ports[0]) : fd_(connectTo(port)) {}
  ~Conn() { close(fd_); }
  void send(const std::string& method, const std::string& path, const std::string& headers, const std::string& body = "") {
    std::string req = requestText(method, path, headers, body);
    std::size_t off = 0;
    while (off < req.size()) {
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) std::exit(2);
      off += static_cast<std::size_t>(n);
    }
  }
  int receive() {
    for (;;) {
      if (int status = takeResponse(buf_)) return status;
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

// One connection of the round load: walks PUT, POST×3, GET×3, DELETE on a fresh room, one request at a time.
struct RoundConn {
  int fd = -1;
  int step = 0;
  std::string room, keys, closeHeader;
  std::string out;
  std::size_t sent = 0;
  std::string in;
};

struct RoundTotals {
  long rounds = 0;
  long failures = 0;
};

void nextRequest(RoundConn& c, std::mt19937_64& rng) {
  const std::string base = "/v1/rooms/" + c.room;
  switch (c.step) {
    case 0:
      c.room = token(16, rng);
      c.keys = "X-Room-Key: " + token(32, rng) + "\r\n";
      c.closeHeader = "X-Close-Key: " + token(32, rng) + "\r\n";
      c.out = requestText("PUT", "/v1/rooms/" + c.room, c.keys + c.closeHeader);
      break;
    case 1: case 2: case 3:
      c.out = requestText("POST", base + "?role=0", c.keys, token(60, rng));
      break;
    case 4: case 5: case 6:
      c.out = requestText("GET", base + "?role=1&after=" + std::to_string(c.step - 4), c.keys);
      break;
    default:
      c.out = requestText("DELETE", base, c.keys + c.closeHeader);
  }
  c.sent = 0;
}

int expectedStatus(int step) {
  static constexpr int kStatus[] = {201, 204, 204, 204, 200, 200, 200, 204};
  return kStatus[step];
}

// Sends what it can; false on a broken connection.
bool flush(RoundConn& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c.sent += static_cast<std::size_t>(n);
  }
  return true;
}

RoundTotals roundLoop(int connections, std::size_t first, Clock::time_point until, unsigned seed) {
  std::mt19937_64 rng(seed);
  int ep = epoll_create1(0);
  std::vector<RoundConn> conns(static_cast<std::size_t>(connections));
  RoundTotals totals;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    auto& c = conns[i];
    c.fd = connectTo(ports[(first + i) % ports.size()]);
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    nextRequest(c, rng);
    if (!flush(c)) std::exit(2);
  }
  epoll_event events[128];
  // After the deadline each connection finishes its round (deleting its room, so a later run finds the relay
  // empty) and then stops.
  int busy = connections;
  while (busy > 0) {
    const bool over = Clock::now() >= until;
    int n = epoll_wait(ep, events, 128, 100);
    for (int e = 0; e < n; ++e) {
      auto& c = conns[events[e].data.u64];
      if (events[e].events & EPOLLOUT && !flush(c)) std::exit(2);
      if (!(events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) continue;
      for (;;) {
        char tmp[16384];
        ssize_t r = recv(c.fd, tmp, sizeof tmp, 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r <= 0) {
          std::fprintf(stderr, "relay_client: the server closed a connection\n");
          std::exit(3);
        }
        c.in.append(tmp, static_cast<std::size_t>(r));
      }
      while (int status = takeResponse(c.in)) {
        if (status != expectedStatus(c.step)) ++totals.failures;
        if (++c.step == 8) {
          c.step = 0;
          if (!over) ++totals.rounds;
        }
        if (c.step == 0 && Clock::now() >= until) {
          --busy;
          break;
        }
        nextRequest(c, rng);
        if (!flush(c)) std::exit(2);
      }
    }
  }
  for (auto& c : conns) close(c.fd);
  close(ep);
  return totals;
}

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

int rounds(double seconds, int threads, int connections) {
  // The connections are spread over the threads as evenly as they go; each thread runs its own event loop.
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<RoundTotals> totals(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  std::size_t first = 0;
  for (int t = 0; t < threads; ++t) {
    int share = connections / threads + (t < connections % threads ? 1 : 0);
    pool.emplace_back([&, t, share, first] {
      totals[static_cast<std::size_t>(t)] = roundLoop(share, first, until, 7919u * static_cast<unsigned>(t) + 1);
    });
    first += static_cast<std::size_t>(share);
  }
  for (auto& t : pool) t.join();
  long all = 0, failures = 0;
  for (auto& t : totals) {
    all += t.rounds;
    failures += t.failures;
  }
  std::printf("rounds/s %.0f failures %ld\n", static_cast<double>(all) / seconds, failures);
  return failures ? 1 : 0;
}

int wake(int count) {
  // A POST answering a parked GET, measured from sending the POST to the GET's answer.
  std::mt19937_64 rng(42);
  Conn poller(ports[0]), poster(ports[1 % ports.size()]), admin(ports[0]);
  std::vector<double> ms;
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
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
    if (status != 200) ++wrong;
  }
  std::printf("p50_ms %.3f p99_ms %.3f wakes %d wrong %d\n", percentile(ms, 0.5), percentile(ms, 0.99), count, wrong);
  return wrong ? 1 : 0;
}

int parked(int pid) {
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
  std::printf("rss_mib %.1f rss_before_mib %.1f cpu_s_over_5s %.3f poll257 %d\n", static_cast<double>(during) / 1024,
              static_cast<double>(before) / 1024, cpu1 - cpu0, status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: relay_client rounds HOST PORT SECONDS [THREADS CONNECTIONS]\n"
                 "       relay_client wake HOST PORT COUNT\n"
                 "       relay_client parked HOST PORT SERVER_PID\n");
    return 2;
  }
  std::string mode = argv[1];
  host = argv[2];
  for (std::stringstream list(argv[3]); list.good();) {
    std::string one;
    std::getline(list, one, ',');
    ports.push_back(std::atoi(one.c_str()));
  }
  if (mode == "rounds")
    return rounds(std::atof(argv[4]), argc > 5 ? std::atoi(argv[5]) : 2, argc > 6 ? std::atoi(argv[6]) : 64);
  if (mode == "wake") return wake(std::atoi(argv[4]));
  if (mode == "parked") return parked(std::atoi(argv[4]));
  std::fprintf(stderr, "relay_client: unknown mode %s\n", mode.c_str());
  return 2;
}
