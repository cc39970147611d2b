// Start-up time of the two programs: from just before exec to the first answered HTTP request.
//   startup_probe signal PROGRAM RUNS
//       korvelin-signal on a free loopback port; the request is GET /healthz.
//   startup_probe baseline PROBE RUNS
//       the baseline: this probe re-executed as the smallest server (bind, listen, answer 204 once), the cost
//       of exec, dynamic loading and scheduling on this machine right now. PROBE is this program's path.
//   startup_probe desktop PROGRAM RUNS
//       korvelin-desktop with a browser command that does nothing (DISPLAY must name a running X server); the
//       port is the one its listener binds (found through /proc as soon as the socket listens); the request
//       is GET /desktop/ with the right Host.
// The probe connects as early as it can and retries a refused connection at once, so the figure is the
// time the program needs before it serves, plus one request. Prints the runs, the median and the maximum.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One request on a fresh connection; the status, or 0 when the connection was refused or broke.
int ask(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return 0;
  }
  char buf[64];
  std::size_t got = 0;
  while (got < 12) {
    ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return got >= 12 ? std::atoi(buf + 9) : 0;
}

std::set<unsigned long> socketInodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return inodes;
  while (dirent* e = readdir(d)) {
    char target[64];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, "socket:[", 8) == 0) inodes.insert(std::strtoul(target + 8, nullptr, 10));
  }
  closedir(d);
  return inodes;
}

// The port of a listening IPv4 socket the process holds, or 0.
int listeningPort(pid_t pid) {
  auto inodes = socketInodes(pid);
  if (inodes.empty()) return 0;
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "0A" && inodes.count(inode)) return static_cast<int>(std::strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
  }
  return 0;
}

// CPU time the process's threads have run, and time they waited for a CPU, in milliseconds.
std::pair<double, double> schedMs(pid_t pid) {
  double run = 0, wait = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return {0, 0};
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    double r = 0, w = 0;
    if (f >> r >> w) run += r / 1e6, wait += w / 1e6;
  }
  closedir(d);
  return {run, wait};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// The baseline server: answers one request with 204 and waits to be ended.
int serveOnce(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return 1;
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    close(c);
  }
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serveOnce(std::atoi(argv[2]));
  if (argc < 4) {
    std::fprintf(stderr, "usage: startup_probe signal|desktop|baseline PROGRAM RUNS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string program = argv[2];
  const int runs = std::atoi(argv[3]);
  const bool desktop = mode == "desktop";
  const bool baseline = mode == "baseline";
  if (!desktop && !baseline && mode != "signal") {
    std::fprintf(stderr, "startup_probe: unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::string work;
  if (desktop) {
    char tmpl[] = "/tmp/kv-startup-XXXXXX";
    work = mkdtemp(tmpl);
    // The stand-in browser stays until the program that started it has gone.
    std::ofstream(work + "/browser") << "#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n";
    chmod((work + "/browser").c_str(), 0755);
  }
  std::vector<double> ms, cpu, waited;
  for (int i = 0; i < runs; ++i) {
    int port = desktop ? 0 : freePort();
    std::string listen = "127.0.0.1:" + std::to_string(port);
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (desktop) {
        setenv("HOME", (work + "/home").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        setenv("KORVELIN_BROWSER", (work + "/browser").c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      } else if (baseline) {
        execl(program.c_str(), program.c_str(), "serve", std::to_string(port).c_str(), static_cast<char*>(nullptr));
      } else {
        execl(program.c_str(), program.c_str(), "-listen", listen.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    int status = 0;
    const auto giveUp = start + std::chrono::seconds(10);
    for (;;) {
      if (Clock::now() > giveUp || waitpid(pid, nullptr, WNOHANG) == pid) {
        std::fprintf(stderr, "startup_probe: %s did not answer\n", program.c_str());
        return 1;
      }
      if (desktop && port == 0) port = listeningPort(pid);
      if (port != 0) {
        listen = "127.0.0.1:" + std::to_string(port);
        status = ask(port, desktop ? "GET /desktop/ HTTP/1.1\r\nHost: " + listen + "\r\nConnection: close\r\n\r\n"
                                   : "GET /healthz HTTP/1.1\r\nHost: " + listen + "\r\nConnection: close\r\n\r\n");
        if (status) break;
      }
      // Not yet: leave the cores to the starting program for a moment (two cores here).
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto [run, wait] = schedMs(pid);
    cpu.push_back(run);
    waited.push_back(wait);
    kill(pid, SIGTERM);
    if (desktop) {
      // Its browser stand-in ends with it (the window host ends the browser's process group).
      for (int w = 0; w < 200 && waitpid(pid, nullptr, WNOHANG) != pid; ++w)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kill(pid, SIGKILL);
    }
    waitpid(pid, nullptr, 0);
    if (status != (desktop ? 200 : 204)) {
      std::fprintf(stderr, "startup_probe: answered %d\n", status);
      return 1;
    }
    ms.push_back(took);
  }
  if (desktop) std::filesystem::remove_all(work);
  std::printf("%s runs_ms", mode.c_str());
  for (double v : ms) std::printf(" %.1f", v);
  std::printf("\n%s cpu_ms", mode.c_str());
  for (double v : cpu) std::printf(" %.2f", v);
  std::printf("\n%s median_ms %.1f max_ms %.1f runs %d; median CPU time %.2f ms, median wait for a CPU %.2f ms\n",
              mode.c_str(), median(ms), *std::max_element(ms.begin(), ms.end()), runs, median(cpu), median(waited));
  return 0;
}
