#pragma once
// Runs the built korvelin-desktop on a private Xvfb with a stand-in browser, and talks to its local
// server over plain HTTP. Shared by the integration test and the input latency bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kv::desktop::testing {

struct HttpResponse {
  int status = 0;
  std::string headers;  // raw header block, lower-cased names not guaranteed
  std::string body;
};

// One HTTP/1.1 request on a fresh connection. headers: full "Name: value" lines.
inline HttpResponse httpRequest(int port, const std::string& method, const std::string& path,
                                const std::vector<std::string>& headers, const std::string& body) {
  HttpResponse r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  for (auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  std::string in;
  char buf[65536];
  std::size_t need = std::string::npos;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, std::size_t(n));
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      std::string head = in.substr(0, end);
      std::string lower = head;
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      auto cl = lower.find("\r\ncontent-length:");
      need = cl == std::string::npos ? 0 : end + 4 + std::stoul(head.substr(cl + 17));
    }
    if (need != std::string::npos && in.size() >= need) break;
  }
  close(fd);
  auto end = in.find("\r\n\r\n");
  if (in.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(in.c_str() + 9);
  r.headers = in.substr(0, end);
  r.body = in.substr(end + 4);
  return r;
}

// The desktop program with a launcher script in place of the browser. The launcher records its arguments
// and the window address from the launch page, then stays up ("the window is open") until close() is called.
class DesktopRun {
 public:
  // browser: the KORVELIN_BROWSER value; empty for the recording launcher.
  // home: the user's home folder; empty for a fresh one of its own.
  explicit DesktopRun(const std::string& program, const std::string& browser = "", const std::string& home = "") {
    char tmpl[] = "/tmp/kvdesk-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string homeDir = home.empty() ? dir_ + "/home" : home;
    std::filesystem::create_directories(homeDir);
    std::ofstream(dir_ + "/launcher.sh")
        << "#!/bin/sh\n"
           "out=\"$1\"; shift\n"
           "echo $$ > \"$out/pid\"\n"
           "printf '%s\\n' \"$@\" > \"$out/args\"\n"
           "for a; do case \"$a\" in --app=file://*) page=\"${a#--app=file://}\";; esac; done\n"
           "echo \"$page\" > \"$out/page\"\n"
           "sed -n 's/.*location.replace(\"\\([^\"]*\\)\").*/\\1/p' \"$page\" > \"$out/address.tmp\"\n"
           "mv \"$out/address.tmp\" \"$out/address\"\n"
           "while [ ! -e \"$out/close\" ]; do sleep 0.05; done\n";
    chmod((dir_ + "/launcher.sh").c_str(), 0755);
    errFile_ = dir_ + "/stderr";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", homeDir.c_str(), 1);
      unsetenv("XDG_DATA_HOME");
      unsetenv("XDG_CONFIG_HOME");
      setenv("KORVELIN_BROWSER", (browser.empty() ? dir_ + "/launcher.sh " + dir_ : browser).c_str(), 1);
      FILE* err = std::fopen(errFile_.c_str(), "w");
      if (err) dup2(fileno(err), 2);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~DesktopRun() {
    if (pid_ > 0 && !exited_) {
      close();
      if (!waitExit(std::chrono::seconds(10))) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
    }
    // A launcher left behind by a program that did not end on its own.
    if (int launcher = std::atoi(file("pid").c_str()); launcher > 0) {
      std::ifstream cmd("/proc/" + std::to_string(launcher) + "/cmdline");
      std::string c((std::istreambuf_iterator<char>(cmd)), {});
      if (c.find(dir_ + "/launcher.sh") != std::string::npos) kill(launcher, SIGKILL);
    }
    std::filesystem::remove_all(dir_);
  }

  // Waits for the launcher to hand over the window address; false on time-out.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(dir_ + "/address");
      std::string a;
      if (in >> a && !a.empty()) {
        address_ = a;
        auto port = a.find(':', 7);
        port_ = std::atoi(a.c_str() + port + 1);
        key_ = a.substr(a.find('#') + 1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void close() { std::ofstream(dir_ + "/close") << "1"; }

  bool waitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string file(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // A native call with the right Host, Origin and key.
  HttpResponse native(const std::string& op, const std::string& body) const {
    return httpRequest(port_, "POST", "/native/" + op,
                       {"Host: " + host(), "Origin: " + origin(), "X-Desktop-Key: " + key_,
                        "Content-Type: application/json"},
                       body);
  }

  const std::string& dir() const { return dir_; }
  const std::string& address() const { return address_; }
  const std::string& key() const { return key_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  int exitStatus() const { return exitStatus_; }

 private:
  std::string dir_, errFile_, address_, key_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
};

}  // namespace kv::desktop::testing
