// The native bridge: sequences of POST /native/{operation} requests (admission headers, body bytes) against
// one bridge with fake platform concerns, a real profile store on disk and a real input session on a
// clock the input moves. Every answer must carry a status its operation may give, JSON answers must be
// JSON, and held input must never outlive the session.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json.hpp>
#include <map>
#include <set>

#include "desktop/native_bridge.h"
#include "desktop/testing/test_platform.h"
#include "fuzz_check.h"
#include "http/testing.h"

namespace {

namespace desktop = kv::desktop;
namespace fakes = kv::desktop::testing;

const std::string kOrigin = "http://127.0.0.1:4815";
const std::string kKey(43, 'k');

const std::map<std::string, std::set<unsigned>> kStatuses = {
    {"info", {200}},
    {"start", {204, 409}},
    {"renew", {204, 410}},
    {"stop", {204}},
    {"input", {204, 409}},
    {"input-channel", {200}},
    {"frame", {403, 429, 410}},  // the fake screen has no frames to give
    {"device-arm", {204, 409}},
    {"device-disarm", {204}},
    {"unattended-start", {204, 403}},
    {"profile", {200, 500}},
    {"pair-peer", {200, 400, 500}},
    {"pair-reset", {200, 400, 500}},
    {"pair-address", {200, 400, 500}},
    {"pair-untrust", {200, 500}},
    {"device-sign", {200, 400, 500}},
    {"device-trust", {200, 403, 500}},
    {"device-verify", {200, 500}},
};

struct Folder {
  std::filesystem::path path = fakes::uniqueTempFolder("kv-fuzz-native-");
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string operationOf(FuzzedDataProvider& in) {
  auto pick = in.ConsumeIntegralInRange<std::size_t>(0, kStatuses.size());
  if (pick == kStatuses.size()) return in.ConsumeRandomLengthString(20);
  return std::next(kStatuses.begin(), static_cast<std::ptrdiff_t>(pick))->first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folder folder;
  static fakes::FakeSecrets secrets;
  static fakes::FakeFolders files;
  std::error_code ec;
  std::filesystem::remove_all(folder.path, ec);

  FuzzedDataProvider in(data, size);
  fakes::FakeMachine machine;
  machine.monitors = in.ConsumeIntegralInRange(1, 2);
  fakes::FakeInput input;
  fakes::FakeCapture capture;
  auto now = desktop::InputSession::Clock::time_point{} + std::chrono::hours(1);
  desktop::InputSession session(machine, input, [&now] { return now; });
  desktop::CaptureGate gate;
  desktop::ProfileStore profiles(secrets, files, folder.path / "pairing.dat");
  desktop::BridgeContext context{kOrigin, kKey, &profiles, in.ConsumeBool(), &session, &gate, &machine, &capture};
  auto bridge = desktop::NativeBridge(context);

  for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 8000));
    const std::string op = operationOf(in);
    const unsigned admission = in.ConsumeIntegralInRange(0, 7);
    std::string body = in.ConsumeRandomLengthString(4096);
    auto req = kv::http::testing::makeRequest("POST", "/native/" + op, {}, body);
    req->setPathValue("operation", op);
    bool admitted = true;
    if (admission != 1) req->headers.set("Origin", kOrigin);
    else admitted = false;
    if (admission == 2) {
      req->headers.set("X-Desktop-Key", kKey.substr(0, 42) + "K");
      admitted = false;
    } else if (admission != 3) {
      req->headers.set("X-Desktop-Key", kKey);
    } else {
      admitted = false;
    }
    auto res = kv::http::testing::call(bridge, *req);
    const unsigned status = res.result_int();

    desktop::NativeRequest decoded;
    const bool decodes = desktop::decodeNativeRequest(body, decoded);
    auto known = kStatuses.find(op);
    if (!admitted) FUZZ_CHECK(status == 403);
    else if (!decodes) FUZZ_CHECK(status == 400);
    else if (known == kStatuses.end()) FUZZ_CHECK(status == 404);
    else FUZZ_CHECK(known->second.count(status));
    if (status == 200) {
      boost::system::error_code jec;
      FUZZ_CHECK(kv::http::testing::header(res, "Content-Type") == "application/json");
      auto v = boost::json::parse(res.body(), jec);
      FUZZ_CHECK(!jec && v.is_object());
      // No answer carries the device's signing key.
      FUZZ_CHECK(!v.as_object().contains("devicePrivate"));
    } else {
      FUZZ_CHECK(res.body().empty());
    }
    // Held keys and buttons belong to a live session.
    if (session.currentId().empty()) {
      FUZZ_CHECK(session.heldKeys().empty());
      auto buttons = session.heldButtons();
      FUZZ_CHECK(!buttons[0] && !buttons[1] && !buttons[2]);
    }
  }
  return 0;
}
