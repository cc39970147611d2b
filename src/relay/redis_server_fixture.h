#pragma once
// A real redis-server for the relay's tests: started on a free loopback port with its own folder, no
// snapshots and no append-only file, and ended with the test program (also when that dies).
#include <memory>
#include <string>

namespace kv::relay {

class RedisServerFixture {
 public:
  // The one server of this test program, started on first use; null when redis-server is not installed.
  static std::shared_ptr<RedisServerFixture> shared();
  ~RedisServerFixture();

  int port() const { return port_; }
  // Sends one inline command on a fresh connection; the first line of the reply ("+OK", "-ERR …"), or
  // empty when the server cannot be reached.
  std::string command(const std::string& line) const;

 private:
  RedisServerFixture() = default;
  bool start();

  int pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace kv::relay
