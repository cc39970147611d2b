#include "signal/metrics.h"

#include <charconv>
#include <chrono>

#include "base/address.h"
#include "base/decimal.h"
#include "base/log.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#endif

namespace kv::metrics {

namespace asio = boost::asio;

RequestCounts::RequestCounts(std::vector<std::string> routes) : routes_(std::move(routes)) {
  routes_.emplace_back();
  counts_ = std::make_unique<std::atomic<std::uint64_t>[]>(routes_.size() * kStatuses);
}

void RequestCounts::count(std::string_view route, unsigned status) {
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) return;
  std::size_t i = 0;
  while (i + 1 < routes_.size() && routes_[i] != route) ++i;  // unknown routes fall through to ""
  counts_[i * kStatuses + (status - kFirstStatus)].fetch_add(1, std::memory_order_relaxed);
}

std::vector<RequestCounts::Entry> RequestCounts::entries() const {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < routes_.size(); ++i)
    for (unsigned s = 0; s < kStatuses; ++s)
      if (auto n = counts_[i * kStatuses + s].load(std::memory_order_relaxed))
        out.push_back({routes_[i], kFirstStatus + s, n});
  return out;
}

namespace {

std::string number(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels, const std::string& value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

void gauge(std::string& out, std::string_view name, std::string_view help, const std::string& value) {
  family(out, name, "gauge", help);
  sample(out, name, {}, value);
}

}  // namespace

std::string render(const Snapshot& s) {
  std::string out;
  if (s.rooms) gauge(out, "korvelin_signal_rooms", "Rooms the relay holds.", std::to_string(*s.rooms));
  if (s.tickets) gauge(out, "korvelin_signal_tickets", "Pair tickets the relay holds.", std::to_string(*s.tickets));
  gauge(out, "korvelin_signal_long_polls_waiting", "Long polls waiting for a message.", std::to_string(s.longPolls));

  family(out, "korvelin_signal_http_requests_total", "counter",
         "Requests answered, by router pattern and status code (route \"\" when the router answered itself).");
  for (const auto& e : s.requests)
    sample(out, "korvelin_signal_http_requests_total",
           "route=\"" + labelValue(e.route) + "\",code=\"" + std::to_string(e.status) + "\"", std::to_string(e.count));

  family(out, "korvelin_signal_refusals_total", "counter", "Requests the relay refused, by reason.");
  for (std::size_t i = 0; i < s.refusals.size(); ++i)
    sample(out, "korvelin_signal_refusals_total",
           "reason=\"" + std::string(relay::refusalName(static_cast<relay::Refusal>(i))) + "\"",
           std::to_string(s.refusals[i]));

  if (s.turnCredentials) {
    family(out, "korvelin_signal_turn_credentials_issued_total", "counter",
           "Short-lived TURN credentials handed out at /v1/ice-servers.");
    sample(out, "korvelin_signal_turn_credentials_issued_total", {}, std::to_string(*s.turnCredentials));
  }
  gauge(out, "korvelin_signal_open_connections", "Connections open on the public listener.",
        std::to_string(s.openConnections));
  family(out, "korvelin_signal_accepted_connections_total", "counter", "Connections accepted on the public listener.");
  sample(out, "korvelin_signal_accepted_connections_total", {}, std::to_string(s.acceptedConnections));

  const auto& p = s.process;
  if (p.cpuSeconds) {
    family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    sample(out, "process_cpu_seconds_total", {}, number(*p.cpuSeconds));
  }
  if (p.openFds) gauge(out, "process_open_fds", "Number of open file descriptors.", number(*p.openFds));
  if (p.maxFds) gauge(out, "process_max_fds", "Maximum number of open file descriptors.", number(*p.maxFds));
  if (p.residentBytes)
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", number(*p.residentBytes));
  if (p.virtualBytes)
    gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", number(*p.virtualBytes));
  if (p.startTime)
    gauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          number(*p.startTime));
  return out;
}

#ifdef _WIN32

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS_EX mem{};
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
    f.residentBytes = static_cast<double>(mem.WorkingSetSize);
    if (mem.PrivateUsage > 0) f.virtualBytes = static_cast<double>(mem.PrivateUsage);  // Wine answers 0
  }
  DWORD handles = 0;
  // Handles are Windows' descriptors. A live process always holds some: Wine answers 0, which is left out.
  if (GetProcessHandleCount(self, &handles) && handles > 0) f.openFds = handles;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    auto ticks = [](const FILETIME& t) {  // 100 ns units
      return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    constexpr double kUnixEpoch = 116444736000000000.0;  // 1970-01-01 in 100 ns units since 1601-01-01
    f.startTime = (ticks(created) - kUnixEpoch) / 1e7;
    f.cpuSeconds = (ticks(kernel) + ticks(user)) / 1e7;
  }
  return f;
}

#else

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces: the fields that follow start after the last ")".
  if (auto close = stat.rfind(')'); close != std::string::npos && tick > 0) {
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field 3, the state
    for (std::string field; in >> field;) fields.push_back(field);
    if (fields.size() > 21) {
      try {
        f.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / tick;  // utime + stime
        f.virtualBytes = std::stod(fields[20]);
        f.residentBytes = std::stod(fields[21]) * page;
        std::ifstream boot("/proc/stat");
        for (std::string key; boot >> key;) {
          if (key == "btime") {
            double btime = 0;
            if (boot >> btime) f.startTime = btime + std::stod(fields[19]) / tick;
            break;
          }
        }
      } catch (const std::exception&) {
        // an unreadable field: report what was read
      }
    }
  }
  std::error_code ec;
  double fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
  if (!ec && fds > 0) f.openFds = fds - 1;  // the listing's own descriptor does not count
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    f.maxFds = static_cast<double>(limit.rlim_cur);
  return f;
}

#endif

namespace {

// "host:port" with the host lower-cased and without brackets; the port as a number.
bool splitAddress(std::string_view address, std::string& host, std::uint64_t& port) {
  auto hp = splitHostPort(address);
  if (!hp || !hp->hasPort) return false;
  auto number = parseDigits(hp->port);
  if (!number) return false;
  host.clear();
  for (char c : hp->host) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  port = *number;
  return true;
}

bool wildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

}  // namespace

bool sameListenAddress(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::string hostA, hostB;
  std::uint64_t pa = 0, pb = 0;
  if (!splitAddress(a, hostA, pa) || !splitAddress(b, hostB, pb) || pa != pb || pa == 0)
    return false;  // port 0 takes a fresh port each time
  return hostA == hostB || wildcard(hostA) || wildcard(hostB);
}

Exporter::Exporter(std::shared_ptr<relay::Relay> relay, const http::Server& server, const RequestCounts& requests,
                   std::shared_ptr<const relay::IceServers> iceServers)
    : relay_(std::move(relay)), iceServers_(std::move(iceServers)), server_(server), requests_(requests) {
  router_.handle("GET /metrics", [this](http::Request&, http::Response& res) -> asio::awaitable<void> {
    res.set(http::beast::http::field::content_type, kContentType);
    res.set(http::beast::http::field::cache_control, "no-store");
    res.body() = render(snapshot());
    res.result(200);
    co_return;
  });
}

bool Exporter::start(http::Service& service, const std::string& address, std::string& error) {
  http::Listener* listener = service.listen(address, error);
  if (!listener) return false;
  http::ServerOptions options;
  options.logError = [](const std::string& line) { logLine(line); };
  listener->serve(router_.handler(), options, false, [address](boost::system::error_code ec) {
    if (ec && ec != asio::error::operation_aborted) logLine("metrics: accept tcp " + address + ": " + ec.message());
  });
  return true;
}

Snapshot Exporter::snapshot() const {
  Snapshot s;
  if (!relay_->sharedStore()) {
    s.rooms = relay_->roomCount();
    s.tickets = relay_->pairCount();
  }
  s.longPolls = relay_->waiting();
  for (std::size_t i = 0; i < s.refusals.size(); ++i) s.refusals[i] = relay_->refusals(static_cast<relay::Refusal>(i));
  s.openConnections = server_.openConnections();
  s.acceptedConnections = server_.acceptedConnections();
  s.requests = requests_.entries();
  if (iceServers_) s.turnCredentials = iceServers_->issued();
  s.process = readProcessFigures();
  return s;
}

}  // namespace kv::metrics
