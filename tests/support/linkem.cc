// A link emulator for the network tests: joins two interfaces at layer 2 and impairs the frames that pass,
// each direction on its own: one-way delay with optional jitter (never reordering), random loss, a rate
// limit behind a queue bounded by its waiting time (drop-tail), and a cut link. This kernel has no netem;
// AF_PACKET sockets see every frame an interface receives and can send frames out of one, which is all a
// bridge with impairments needs.
//
//   korvelin-linkem IFACE_A IFACE_B
//
// Prints "ready" once both interfaces are bound, then reads commands from standard input, one a line, each
// answered by one line ("ok", or "error" and why):
//   set DIR [delay=MS] [jitter=MS] [loss=PCT] [rate=KBIT] [queue=MS]   keys not named keep their value;
//                                                                      rate=0 means no limit
//   down DIR | up DIR        the link is cut (frames in flight are lost too) or carries again
//   clear DIR                a plain link again
//   stats                    "stats ab passed=N lost=N dropped=N cut=N failed=N ba …"
// DIR is ab (frames from A out of B), ba or both. The program ends when standard input closes.
//
// The interfaces carry checksum-offloaded and segmentation-offloaded frames (veths do); the sockets use
// the virtio-net header so that such frames leave as they came, with their offload state.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace {

using Nanos = std::int64_t;

// The virtio-net header in front of every frame (flags, GSO type, header length, GSO size, checksum start
// and offset: 10 bytes). The kernel's header declares a member named "class" and cannot be included here;
// the frames' headers are only passed through, never read.
constexpr std::size_t vnetHeader = 10;

Nanos now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr Nanos fromMs(double ms) { return Nanos(ms * 1e6); }

struct Settings {
  double delayMs = 0, jitterMs = 0, lossPct = 0, rateKbit = 0, queueMs = 0;
  bool down = false;
};

struct Frame {
  Nanos due;
  std::vector<unsigned char> bytes;  // virtio-net header and the Ethernet frame
};

struct Counters {
  unsigned long passed = 0, lost = 0, dropped = 0, cut = 0, failed = 0;
};

// One direction: frames read from `in` leave through `out` when they are due.
struct Direction {
  const char* name = "";
  int in = -1, out = -1;
  Settings settings;
  std::deque<Frame> queue;
  Nanos linkFree = 0;  // when the rate-limited link has sent everything queued before
  Nanos lastDue = 0;   // frames never overtake each other
  Counters counters;
};

std::mt19937_64 rng{std::random_device{}()};

double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); }

// Whether the frame (of `wireBytes` on the wire) is taken, and when it leaves.
void admit(Direction& d, Nanos at, std::vector<unsigned char> bytes, std::size_t wireBytes) {
  const Settings& s = d.settings;
  if (s.down) { ++d.counters.cut; return; }
  if (s.lossPct > 0 && uniform(0, 100) < s.lossPct) { ++d.counters.lost; return; }
  Nanos sent = at;
  if (s.rateKbit > 0) {
    const Nanos start = std::max(at, d.linkFree);
    // Drop-tail by the time a frame would wait behind the ones already queued.
    if (start - at > fromMs(s.queueMs)) { ++d.counters.dropped; return; }
    d.linkFree = start + Nanos(double(wireBytes) * 8.0 * 1e6 / s.rateKbit);
    sent = d.linkFree;
  }
  double delay = s.delayMs;
  if (s.jitterMs > 0) delay = std::max(0.0, delay + uniform(-s.jitterMs, s.jitterMs));
  d.lastDue = std::max(d.lastDue, sent + fromMs(delay));
  d.queue.push_back(Frame{d.lastDue, std::move(bytes)});
}

void cutOff(Direction& d, Nanos at) {
  d.counters.cut += d.queue.size();
  d.queue.clear();
  d.linkFree = at;
  d.lastDue = at;
}

// Reads every frame waiting on the direction's input.
void receive(Direction& d) {
  static std::vector<unsigned char> buffer(vnetHeader + 65536 + 256);
  for (int i = 0; i < 256; ++i) {
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(d.in, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;  // EAGAIN, or a passing error of a link that went down
    if (from.sll_pkttype == PACKET_OUTGOING || std::size_t(n) > buffer.size() ||
        std::size_t(n) <= vnetHeader) {
      continue;
    }
    const Nanos at = now();
    admit(d, at, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n), std::size_t(n) - vnetHeader);
  }
}

void sendDue(Direction& d, Nanos at) {
  while (!d.queue.empty() && d.queue.front().due <= at) {
    const Frame& f = d.queue.front();
    if (send(d.out, f.bytes.data(), f.bytes.size(), MSG_DONTWAIT) < 0) ++d.counters.failed;
    else ++d.counters.passed;
    d.queue.pop_front();
  }
}

int openPort(const char* name) {
  const unsigned index = if_nametoindex(name);
  if (index == 0) { std::fprintf(stderr, "no interface %s\n", name); return -1; }
  // No protocol until bound, so that no frame of another interface is ever read.
  const int fd = socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) { std::perror("socket"); return -1; }
  const int on = 1, buffer = 8 << 20;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);  // older kernels: the pkttype check
  if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) < 0) { std::perror("PACKET_VNET_HDR"); return -1; }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = int(index);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) { std::perror("bind"); return -1; }
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = int(index);
  promiscuous.mr_type = PACKET_MR_PROMISC;
  setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous);
  return fd;
}

std::string counters(const Direction& d) {
  const Counters& c = d.counters;
  return std::string(d.name) + " passed=" + std::to_string(c.passed) + " lost=" + std::to_string(c.lost) +
         " dropped=" + std::to_string(c.dropped) + " cut=" + std::to_string(c.cut) +
         " failed=" + std::to_string(c.failed);
}

// Applies one "key=value" of a set command; false for an unknown key or a value out of range.
bool setOne(Settings& s, const std::string& item) {
  const auto eq = item.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = item.substr(0, eq);
  char* end = nullptr;
  const double value = std::strtod(item.c_str() + eq + 1, &end);
  if (end == item.c_str() + eq + 1 || *end != '\0' || !(value >= 0)) return false;
  if (key == "delay") s.delayMs = value;
  else if (key == "jitter") s.jitterMs = value;
  else if (key == "loss" && value <= 100) s.lossPct = value;
  else if (key == "rate") s.rateKbit = value;
  else if (key == "queue") s.queueMs = value;
  else return false;
  return true;
}

std::string command(const std::string& line, Direction& ab, Direction& ba) {
  std::istringstream in(line);
  std::string verb, dir;
  in >> verb;
  if (verb == "stats") return "stats " + counters(ab) + " " + counters(ba);
  in >> dir;
  std::vector<Direction*> targets;
  if (dir == "ab" || dir == "both") targets.push_back(&ab);
  if (dir == "ba" || dir == "both") targets.push_back(&ba);
  if (targets.empty()) return "error direction must be ab, ba or both";
  std::vector<std::string> items;
  for (std::string item; in >> item;) items.push_back(item);
  const Nanos at = now();
  for (Direction* d : targets) {
    if (verb == "set") {
      Settings s = d->settings;
      for (const auto& item : items) {
        if (!setOne(s, item)) return "error bad setting " + item;
      }
      d->settings = s;
    } else if (verb == "down") {
      d->settings.down = true;
      cutOff(*d, at);
    } else if (verb == "up") {
      d->settings.down = false;
    } else if (verb == "clear") {
      d->settings = Settings{};
      d->linkFree = at;
    } else {
      return "error unknown command " + verb;
    }
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IFACE_A IFACE_B\n", argv[0]);
    return 2;
  }
  Direction ab, ba;
  ab.name = "ab";
  ba.name = "ba";
  const int a = openPort(argv[1]), b = openPort(argv[2]);
  if (a < 0 || b < 0) return 1;
  ab.in = ba.out = a;
  ab.out = ba.in = b;
  // Frames are timed to the millisecond; on a busy machine an ordinary thread can wait longer than that
  // for the processor. Without the privilege it runs as an ordinary thread.
  sched_param priority{};
  priority.sched_priority = 10;
  sched_setscheduler(0, SCHED_FIFO, &priority);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::puts("ready");

  std::string pending;
  for (;;) {
    Nanos wake = -1;
    for (const Direction* d : {&ab, &ba}) {
      if (!d->queue.empty() && (wake < 0 || d->queue.front().due < wake)) wake = d->queue.front().due;
    }
    timespec timeout{};
    timespec* wait = nullptr;
    if (wake >= 0) {
      const Nanos left = std::max<Nanos>(0, wake - now());
      timeout.tv_sec = left / 1000000000;
      timeout.tv_nsec = left % 1000000000;
      wait = &timeout;
    }
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (ppoll(fds, 3, wait, nullptr) < 0 && errno != EINTR) { std::perror("ppoll"); return 1; }
    if (fds[0].revents) receive(ab);
    if (fds[1].revents) receive(ba);
    const Nanos at = now();
    sendDue(ab, at);
    sendDue(ba, at);
    if (fds[2].revents) {
      char chunk[4096];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) return 0;
      pending.append(chunk, std::size_t(n));
      for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!line.empty()) std::puts(command(line, ab, ba).c_str());
      }
    }
  }
}
