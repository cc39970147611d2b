#include "desktop/native_bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/testing/profile_fixture.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;
using testing::Answer;

constexpr char kOrigin[] = "http://127.0.0.1:41234";
const std::string kKey = std::string(42, 'k') + "A";
constexpr char kId[] = "AAAAAAAAAAAAAAAAAAAAAA";
constexpr char kOtherId[] = "BBBBBBBBBBBBBBBBBBBBBA";

struct Call {
  std::string op;
  std::string body = "{}";
  std::optional<std::string> origin = kOrigin;
  std::optional<std::string> key = kKey;
};

class BridgeTest : public testing::ProfileFixture {
 protected:
  testing::FakeMachine machine;
  testing::FakeInput input;
  testing::FakeCapture capture;
  InputSession session{machine, input};
  CaptureGate gate;
  testing::FakeClipboard clipboard;
  bool withClipboard = true;

  BridgeContext context(bool hotkey = true) {
    BridgeContext c;
    c.windowOrigin = kOrigin;
    c.desktopKey = kKey;
    c.profiles = store.get();
    c.hotkey = hotkey;
    c.session = &session;
    c.gate = &gate;
    c.machine = &machine;
    c.capture = &capture;
    if (withClipboard) c.clipboard = &clipboard;
    return c;
  }
  http::Handler bridge(bool hotkey = true) { return NativeBridge(context(hotkey)); }

  Answer call(const Call& call, bool hotkey = true) { return callWith(bridge(hotkey), call); }

  static Answer callWith(const http::Handler& handler, const Call& call) {
    http::Request req;
    req.method = "POST";
    req.path = req.escapedPath = "/native/" + call.op;
    req.setPathValue("operation", call.op);
    if (call.origin) req.headers.set("Origin", *call.origin);
    if (call.key) req.headers.set("X-Desktop-Key", *call.key);
    std::string body = call.body;
    req.bodyReader = [body](std::size_t limit) -> asio::awaitable<http::BodyResult> {
      if (body.size() > limit) co_return http::BodyResult{http::BodyResult::tooLarge, {}};
      co_return http::BodyResult{http::BodyResult::ok, body};
    };
    http::Response res;
    asio::io_context ioc;
    asio::co_spawn(ioc, handler(req, res), asio::detached);
    ioc.run();
    return {res.result_int(), std::string(res[boost::beast::http::field::content_type]), res.body()};
  }

  std::string events(int n) {
    std::string s = "{\"id\":\"" + std::string(kId) + "\",\"events\":[";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "{\"kind\":\"move\",\"x\":0.5,\"y\":0.5}";
    return s + "]}";
  }
  std::string idBody(const std::string& id, bool control = false) {
    return "{\"id\":\"" + id + "\",\"control\":" + (control ? "true" : "false") + "}";
  }
};

TEST_F(BridgeTest, Admission) {
  struct Case {
    const char* name;
    Call call;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"right origin and key", {"info"}, 200},
      {"localhost origin", {"info", "{}", "http://localhost:41234"}, 403},
      {"no origin", {"info", "{}", std::nullopt}, 403},
      {"origin with a trailing slash", {"info", "{}", std::string(kOrigin) + "/"}, 403},
      {"no key", {"info", "{}", kOrigin, std::nullopt}, 403},
      {"key one character short (a prefix)", {"info", "{}", kOrigin, kKey.substr(0, 42)}, 403},
      {"key one character long", {"info", "{}", kOrigin, kKey + "A"}, 403},
      {"key differing in the last byte", {"info", "{}", kOrigin, kKey.substr(0, 42) + "B"}, 403},
      {"unknown operation without the key", {"nothing", "{}", kOrigin, std::nullopt}, 403},
      {"unknown operation with a bad body", {"nothing", "{"}, 400},
      {"unknown operation", {"nothing"}, 404},
      {"names are case-sensitive", {"Info"}, 404},
      {"names are case-sensitive (all capitals)", {"INFO"}, 404},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.call).status, c.status) << c.name;
}

TEST_F(BridgeTest, BodyDecoding) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"{", false},
      {"[]", false},
      {"\"x\"", false},
      {"{}", true},
      {"null", true},
      {"{} trailing text is never read", true},
      {"{\"id\":5}", false},
      {"{\"control\":\"yes\"}", false},
      {"{\"width\":640}", true},
      {"{\"width\":640.0}", false},
      {"{\"width\":6.4e2}", false},
      {"{\"width\":1e2}", false},
      {"{\"width\":-1}", true},
      {"{\"width\":99999999999999999999}", false},
      {"{\"events\":{}}", false},
      {"{\"events\":null}", true},
      {"{\"events\":[{\"kind\":\"move\",\"x\":1,\"y\":0}]}", true},
      {"{\"events\":[{\"x\":\"1\"}]}", false},
      {"{\"events\":[{\"button\":1.5}]}", false},
      {"{\"events\":[{\"wheel\":120,\"pan\":-120.0}]}", false},
      {"{\"proof\":null}", true},
      {"{\"proof\":\"x\"}", false},
      {"{\"proof\":{\"publicKey\":1}}", false},
      {"{\"proof\":{\"publicKey\":\"a\",\"signature\":\"b\",\"extra\":[]}}", true},
      {"{\"unknown\":{\"deep\":[1,2,3]}}", true},
      {"{\"text\":5}", true},
  };
  for (const auto& c : cases) {
    NativeRequest r;
    EXPECT_EQ(decodeNativeRequest(c.body, r), c.ok) << c.body;
    EXPECT_EQ(call({"info", c.body}).status, c.ok ? 200u : 400u) << c.body;
  }
  NativeRequest r;
  ASSERT_TRUE(decodeNativeRequest(
      "{\"key\":\"k\",\"address\":\"a\",\"phrase\":\"p\",\"invitation\":\"i\",\"nonce\":\"n\",\"phase\":\"answer\","
      "\"sdp\":\"s\",\"proof\":{\"publicKey\":\"P\",\"signature\":\"S\"},\"id\":\"x\",\"control\":true,"
      "\"events\":[{\"kind\":\"wheel\",\"x\":0.25,\"y\":1,\"button\":2,\"down\":true,\"code\":\"KeyA\","
      "\"wheel\":-120,\"pan\":120,\"text\":\"t\"}],\"width\":640,\"height\":480}",
      r));
  EXPECT_EQ(r.key + r.address + r.phrase, "kap");
  EXPECT_EQ(r.challenge.invitation + r.challenge.nonce + r.challenge.phase + r.challenge.sdp, "inanswers");
  ASSERT_TRUE(r.challenge.proof);
  EXPECT_EQ(r.challenge.proof->publicKey + r.challenge.proof->signature, "PS");
  EXPECT_EQ(r.id, "x");
  EXPECT_TRUE(r.control);
  ASSERT_EQ(r.events.size(), 1u);
  const Action& a = r.events[0];
  EXPECT_EQ(a.kind, "wheel");
  EXPECT_EQ(a.x, 0.25);
  EXPECT_EQ(a.y, 1.0);
  EXPECT_EQ(a.button, 2);
  EXPECT_TRUE(a.down);
  EXPECT_EQ(a.code, "KeyA");
  EXPECT_EQ(a.wheel, -120);
  EXPECT_EQ(a.pan, 120);
  EXPECT_EQ(a.text, "t");
  EXPECT_EQ(r.width, 640);
  EXPECT_EQ(r.height, 480);

  // Over the body limit.
  std::string big = "{\"sdp\":\"" + std::string(kMaxNativeBody, 's') + "\"}";
  EXPECT_EQ(call({"info", big}).status, 400u);
}

TEST_F(BridgeTest, InfoReportsMonitorsHotkeyAndArmed) {
  Answer a = call({"info"});
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body, "{\"monitors\":1,\"hotkey\":true,\"armed\":false}\n");
  ASSERT_EQ(call({"device-arm"}).status, 204u);
  machine.monitors = 2;
  EXPECT_EQ(call({"info"}, false).body, "{\"monitors\":2,\"hotkey\":false,\"armed\":false}\n")
      << "info runs the expiry checks, and a second monitor disarms";
  // A platform with a name of its own for the pages adds it; the answer is otherwise the same.
  machine.name = "Linux";
  EXPECT_EQ(call({"info"}, false).body, "{\"monitors\":2,\"hotkey\":false,\"armed\":false,\"platform\":\"Linux\"}\n");
}

TEST_F(BridgeTest, InputChannelIsOfferedBehindTheSameAdmission) {
  Answer a = call({"input-channel"});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body, "{\"path\":\"/native/input-v1\",\"version\":1}\n");
  EXPECT_EQ(call({"input-channel", "{}", kOrigin, std::nullopt}).status, 403u);
  EXPECT_EQ(call({"input-channel", "{}", "http://localhost:41234"}).status, 403u);
}

TEST_F(BridgeTest, ScreenChannelIsOfferedOnlyWhereThePlatformHasASource) {
  EXPECT_EQ(call({"screen-channel"}).status, 404u) << "as from a program without it";
  BridgeContext c = context();
  c.screenSource = [] { return std::unique_ptr<ScreenSource>(); };
  c.rectEncoder = [] { return std::unique_ptr<RectEncoder>(); };
  Answer a = callWith(NativeBridge(c), {"screen-channel"});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body, "{\"path\":\"/native/screen-v1\",\"version\":1}\n");
  EXPECT_EQ(callWith(NativeBridge(c), {"screen-channel", "{}", kOrigin, std::nullopt}).status, 403u);
  // Where the platform's encoder deflates, the offer names encoding 5 besides (the first version's members
  // unchanged, so an older page still takes it).
  struct Deflating : RectEncoder {
    bool png(const std::uint8_t*, int, int, int, std::vector<std::uint8_t>&) override { return false; }
    bool pngRGBA(const std::uint8_t*, int, int, std::vector<std::uint8_t>&) override { return false; }
    bool webpLossless(const std::uint8_t*, int, int, int, std::vector<std::uint8_t>&) override { return false; }
    bool jpeg(const std::uint8_t*, int, int, int, int, std::vector<std::uint8_t>&) override { return false; }
    bool deflates() const override { return true; }
  };
  c.rectEncoder = [] { return std::unique_ptr<RectEncoder>(std::make_unique<Deflating>()); };
  a = callWith(NativeBridge(c), {"screen-channel"});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "{\"path\":\"/native/screen-v1\",\"version\":1,\"encodings\":[5]}\n");
}

TEST_F(BridgeTest, SessionOperationStatuses) {
  EXPECT_EQ(call({"start", idBody("AAAAAAAAAAAAAAAAAAAAAB", true)}).status, 409u) << "not canonical";
  EXPECT_EQ(call({"start", idBody("short")}).status, 409u);
  EXPECT_EQ(call({"renew", idBody(kId)}).status, 410u);
  EXPECT_EQ(call({"start", idBody(kId, true)}).status, 204u);
  EXPECT_EQ(call({"start", idBody(kId, true)}).status, 409u) << "a session exists";
  EXPECT_EQ(call({"renew", idBody(kId)}).status, 204u);
  EXPECT_EQ(call({"renew", idBody(kOtherId)}).status, 410u);
  EXPECT_EQ(call({"stop", idBody(kOtherId)}).status, 204u);
  EXPECT_EQ(session.currentId(), kId) << "stop with another id leaves the session running";

  EXPECT_EQ(call({"input", events(0)}).status, 409u);
  EXPECT_EQ(call({"input", events(49)}).status, 409u);
  input.clearCalls();
  EXPECT_EQ(call({"input", events(48)}).status, 204u);
  EXPECT_EQ(input.injected().size(), 48u);
  EXPECT_EQ(call({"input", "{\"id\":\"" + std::string(kId) + "\",\"events\":[{\"kind\":\"move\"},{\"kind\":\"x\"}]}"})
                .status,
            409u);

  EXPECT_EQ(call({"frame", "{\"id\":\"" + std::string(kId) + "\",\"width\":640,\"height\":480}"}).status, 403u)
      << "an attended session fetches no frames";

  EXPECT_EQ(call({"stop", idBody(kId)}).status, 204u);
  EXPECT_EQ(session.currentId(), "");
  EXPECT_EQ(call({"stop", idBody(kId)}).status, 204u) << "always 204";
}

TEST_F(BridgeTest, ControlStartRefusedOnTwoMonitors) {
  machine.monitors = 2;
  EXPECT_EQ(call({"start", idBody(kId, true)}).status, 409u);
  EXPECT_EQ(call({"start", idBody(kId, false)}).status, 204u);
}

TEST_F(BridgeTest, ArmAndDisarm) {
  EXPECT_EQ(call({"start", idBody(kId)}).status, 204u);
  EXPECT_EQ(call({"device-arm"}, false).status, 409u) << "no emergency stop";
  EXPECT_EQ(session.currentId(), kId) << "refused without touching the session";
  EXPECT_EQ(call({"device-arm"}).status, 409u) << "arm during a session disarms";
  EXPECT_EQ(call({"device-disarm"}).status, 204u);
  EXPECT_EQ(session.currentId(), "") << "disarm ends the attended session too";
  EXPECT_EQ(call({"device-arm"}).status, 204u);
  EXPECT_TRUE(session.isArmed());
  machine.unlocked = false;
  EXPECT_EQ(call({"device-arm"}).status, 409u);
}

TEST_F(BridgeTest, UnattendedStartAndFrames) {
  // A viewer computer signs the answer of a connection; this computer trusts it.
  testing::FakeSecrets viewerSecrets;
  auto viewerFolder = std::filesystem::path(folder.string() + "-viewer");
  ProfileStore viewer(viewerSecrets, files, viewerFolder / "pairing.dat");
  std::string invitation = "RD1." + std::string(42, 'C') + "A", nonce = "AAAAAAAAAAAAAAAAAAAAAg";
  Answer signedAnswer = device(viewer, "device-sign", {invitation, nonce, "answer", "v=0", std::nullopt});
  std::filesystem::remove_all(viewerFolder);
  ASSERT_EQ(signedAnswer.status, 200u);
  auto proof = signedAnswer.json();
  auto challenge = [&](const std::string& id) {
    boost::json::object o;
    o["id"] = id;
    o["control"] = true;
    o["invitation"] = invitation;
    o["nonce"] = nonce;
    o["phase"] = "answer";
    o["sdp"] = "v=0";
    o["proof"] = proof;
    return boost::json::serialize(o);
  };

  EXPECT_EQ(call({"unattended-start", challenge(kId)}).status, 403u) << "not trusted";
  ASSERT_EQ(call({"pair-reset"}).status, 200u);
  ASSERT_EQ(call({"device-trust", challenge(kId)}).status, 200u);
  EXPECT_EQ(call({"unattended-start", challenge("AAAAAAAAAAAAAAAAAAAAAB")}).status, 403u) << "not canonical";
  EXPECT_EQ(call({"unattended-start", challenge(kId)}).status, 403u) << "not armed";
  ASSERT_EQ(call({"device-arm"}).status, 204u);
  ASSERT_EQ(call({"unattended-start", challenge(kId)}).status, 204u);
  EXPECT_TRUE(session.captureActive(kId));

  std::string frameBody = "{\"id\":\"" + std::string(kId) + "\",\"width\":1920,\"height\":1080}";
  capture.frames.push_back({{0xFF, 0xD8, 0xFF, 0xD9}, ""});
  Answer frame = call({"frame", frameBody});
  EXPECT_EQ(frame.status, 200u);
  EXPECT_EQ(frame.contentType, "image/jpeg");
  EXPECT_EQ(frame.body, std::string("\xFF\xD8\xFF\xD9"));
  EXPECT_EQ(capture.captureBoxes.back(), std::make_pair(1920, 1080));

  EXPECT_EQ(call({"frame", "{\"id\":\"" + std::string(kOtherId) + "\"}"}).status, 403u);
  EXPECT_EQ(call({"frame", frameBody}).status, 410u) << "a failed capture";

  // Two overlapping frame calls: the second is turned away while the first captures.
  capture.frames.push_back({{0xFF, 0xD8, 0xFF, 0xD9}, ""});
  capture.holdCapture = true;
  capture.captureEntered = false;
  auto handler = bridge();
  Answer first;
  std::thread t([&] { first = callWith(handler, {"frame", frameBody}); });
  ASSERT_TRUE(capture.waitCaptureEntered());
  EXPECT_EQ(callWith(handler, {"frame", frameBody}).status, 429u);
  capture.releaseCapture();
  t.join();
  EXPECT_EQ(first.status, 200u);
  capture.frames.push_back({{0xFF, 0xD8, 0xFF, 0xD9}, ""});
  EXPECT_EQ(call({"frame", frameBody}).status, 200u) << "the gate is free again";

  // Frames by change: the answer bytes as the capturer made them, 204 for an unchanged screen, the page's
  // sequence passed on (read leniently: a malformed one only costs a whole frame), the same refusals.
  auto changesBody = [&](const std::string& since) {
    return "{\"id\":\"" + std::string(kId) + "\",\"width\":1280,\"height\":720,\"since\":" + since + "}";
  };
  capture.changes.push_back({{1, 2, 3}, ""});
  Answer changed = call({"frame-changes", changesBody("7")});
  EXPECT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.contentType, "application/octet-stream");
  EXPECT_EQ(changed.body, std::string("\x01\x02\x03"));
  EXPECT_EQ(capture.captureBoxes.back(), std::make_pair(1280, 720));
  capture.changes.push_back({});
  Answer still = call({"frame-changes", changesBody("4294967295")});
  EXPECT_EQ(still.status, 204u);
  EXPECT_EQ(still.body, "");
  for (const char* bad : {"-1", "4294967296", "1.5", "\"7\"", "null"}) {
    capture.changes.push_back({});
    EXPECT_EQ(call({"frame-changes", changesBody(bad)}).status, 204u) << bad;
  }
  EXPECT_EQ(capture.sinces, (std::vector<std::uint32_t>{7, 4294967295u, 0, 0, 0, 0, 0}));
  // How long an unchanged answer may wait: read as leniently, and never more than half a second.
  capture.waits.clear();
  for (const char* wait : {"200", "100000", "-5", "\"300\""}) {
    capture.changes.push_back({});
    std::string body = changesBody("0");
    body.insert(body.size() - 1, std::string(",\"wait\":") + wait);
    EXPECT_EQ(call({"frame-changes", body}).status, 204u) << wait;
  }
  using std::chrono::milliseconds;
  EXPECT_EQ(capture.waits, (std::vector<milliseconds>{milliseconds(200), milliseconds(500), milliseconds(0),
                                                      milliseconds(0)}));
  capture.frames.push_back({{0xFF, 0xD8, 0xFF, 0xD9}, ""});
  EXPECT_EQ(call({"frame", changesBody("\"x\"")}).status, 200u) << "\"frame\" ignores the member";
  EXPECT_EQ(call({"frame-changes", changesBody("0")}).status, 410u) << "a failed capture";
  EXPECT_EQ(call({"frame-changes", "{\"id\":\"" + std::string(kOtherId) + "\"}"}).status, 403u);
  capture.frames.push_back({{0xFF, 0xD8, 0xFF, 0xD9}, ""});
  capture.holdCapture = true;
  capture.captureEntered = false;
  std::thread t1([&] { first = callWith(handler, {"frame", frameBody}); });
  ASSERT_TRUE(capture.waitCaptureEntered());
  EXPECT_EQ(callWith(handler, {"frame-changes", changesBody("0")}).status, 429u) << "one capture gate for both";
  capture.releaseCapture();
  t1.join();
  EXPECT_EQ(first.status, 200u);

  // The session ends while a capture runs: the frame is not handed out.
  capture.frames.push_back({{0xFF, 0xD8, 0xFF, 0xD9}, ""});
  capture.holdCapture = true;
  capture.captureEntered = false;
  std::thread t2([&] { first = callWith(handler, {"frame", frameBody}); });
  ASSERT_TRUE(capture.waitCaptureEntered());
  session.stop();
  capture.releaseCapture();
  t2.join();
  EXPECT_EQ(first.status, 410u);
}

TEST_F(BridgeTest, ClipboardOnlyDuringTheAttendedControlSession) {
  auto read = [&](const std::string& id) { return call({"clipboard-read", "{\"id\":\"" + id + "\"}"}); };
  auto write = [&](const std::string& id, const std::string& textJSON) {
    return call({"clipboard-write", "{\"id\":\"" + id + "\",\"text\":" + textJSON + "}"}).status;
  };
  EXPECT_EQ(read(kId).status, 409u) << "no session";
  EXPECT_EQ(write(kId, "\"x\""), 409u) << "no session";
  ASSERT_EQ(call({"start", idBody(kId, false)}).status, 204u);
  EXPECT_EQ(read(kId).status, 409u) << "a session without control";
  EXPECT_EQ(write(kId, "\"x\""), 409u) << "a session without control";
  ASSERT_EQ(call({"stop", idBody(kId)}).status, 204u);
  EXPECT_EQ(clipboard.text(), "");

  ASSERT_EQ(call({"start", idBody(kId, true)}).status, 204u);
  EXPECT_EQ(read(kOtherId).status, 409u) << "another id";
  EXPECT_EQ(write(kOtherId, "\"x\""), 409u) << "another id";
  EXPECT_EQ(read(kId).status, 204u) << "no text";
  EXPECT_EQ(write(kId, "\"复制的文字\\n\""), 204u);
  EXPECT_EQ(clipboard.text(), "复制的文字\n");
  Answer got = read(kId);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.contentType, "application/json");
  EXPECT_EQ(got.body, "{\"text\":\"复制的文字\\n\"}\n");

  // The text's limit is in UTF-8 bytes; its JSON may be six times as long as the text.
  EXPECT_EQ(write(kId, "\"" + std::string(kMaxClipboardText, 'a') + "\""), 204u);
  std::string escaped;
  for (std::size_t i = 0; i < kMaxClipboardText; ++i) escaped += "\\u0001";
  EXPECT_EQ(write(kId, "\"" + escaped + "\""), 204u);
  EXPECT_EQ(clipboard.text(), std::string(kMaxClipboardText, '\x01'));
  EXPECT_EQ(write(kId, "\"" + std::string(kMaxClipboardText + 1, 'a') + "\""), 400u);
  EXPECT_EQ(call({"info", "{\"text\":\"" + std::string(kMaxNativeBody, 'a') + "\"}"}).status, 400u)
      << "other operations keep their limit";
  EXPECT_EQ(call({"clipboard-write", "{\"id\":\"" + std::string(kId) + "\"}"}).status, 400u) << "no text";
  EXPECT_EQ(write(kId, "5"), 400u) << "text that is not a string";
  EXPECT_EQ(clipboard.text(), std::string(kMaxClipboardText, '\x01')) << "refusals change nothing";

  clipboard.write(std::string(kMaxClipboardText + 1, 'b'));
  EXPECT_EQ(read(kId).body, "{\"tooLong\":true}\n");
  clipboard.fail = true;
  EXPECT_EQ(read(kId).status, 429u);
  EXPECT_EQ(write(kId, "\"y\""), 429u);
  clipboard.fail = false;

  // The emergency stop (or any end of the session) ends the sharing at once.
  session.stop();
  EXPECT_EQ(read(kId).status, 409u);
  EXPECT_EQ(write(kId, "\"z\""), 409u);

  // An unattended session never shares the clipboard.
  ASSERT_TRUE(session.arm());
  ASSERT_TRUE(session.start(kId, true, true));
  EXPECT_EQ(read(kId).status, 409u);
  EXPECT_EQ(write(kId, "\"z\""), 409u);
  session.stop();

  // A program without a clipboard does not offer the operations, behind the same admission as all.
  withClipboard = false;
  ASSERT_EQ(call({"start", idBody(kId, true)}).status, 204u);
  EXPECT_EQ(read(kId).status, 404u);
  EXPECT_EQ(write(kId, "\"z\""), 404u);
  EXPECT_EQ(call({"clipboard-read", "{}", kOrigin, std::nullopt}).status, 403u);
  EXPECT_EQ(call({"clipboard-write", "{}", "http://localhost:41234"}).status, 403u);
  EXPECT_EQ(call({"clipboard-write", "{\"text\":\"" + std::string(kMaxNativeBody, 'a') + "\"}"}).status, 400u)
      << "without the operation, the usual body limit";
}

TEST_F(BridgeTest, ProfileAndDeviceOperationsReachTheStore) {
  Answer p = call({"profile"});
  EXPECT_EQ(p.status, 200u);
  EXPECT_EQ(p.field("hostKey"), "");
  EXPECT_EQ(call({"pair-address", "{\"address\":\"ftp://x\"}"}).status, 400u);
  EXPECT_EQ(call({"pair-address", "{\"address\":\"https://relay.example\"}"}).field("hostAddress"),
            "https://relay.example");
  EXPECT_EQ(call({"device-sign", "{\"phase\":\"request\"}"}).status, 400u);
  EXPECT_EQ(call({"device-verify"}).body, "{\"label\":\"\",\"trusted\":false,\"valid\":false}\n");
}

TEST_F(BridgeTest, ALongCaptureHoldsUpNoOtherRequest) {
  // The server's I/O thread: one, so anything that blocks it holds up every other request.
  asio::io_context ioc;
  auto busy = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  WorkPool work(3);
  BridgeContext c = context();
  c.work = &work;
  http::Handler handler = NativeBridge(c);
  ASSERT_TRUE(session.arm());
  ASSERT_TRUE(session.start(kId, false, true));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> finished;
  struct Pending {
    http::Request req;
    http::Response res;
  };
  std::vector<std::unique_ptr<Pending>> pending;
  auto send = [&](const std::string& op, const std::string& body) {
    auto& p = *pending.emplace_back(std::make_unique<Pending>());
    p.req.setPathValue("operation", op);
    p.req.headers.set("Origin", kOrigin);
    p.req.headers.set("X-Desktop-Key", kKey);
    p.req.bodyReader = [body](std::size_t) -> asio::awaitable<http::BodyResult> {
      co_return http::BodyResult{http::BodyResult::ok, body};
    };
    asio::co_spawn(ioc, [&, op, &p = p]() -> asio::awaitable<void> {
      co_await handler(p.req, p.res);
      std::lock_guard lock(mu);
      finished.push_back(op + " " + std::to_string(p.res.result_int()));
      cv.notify_all();
    }, asio::detached);
  };
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lock(mu);
    // A bound only so a broken build ends instead of hanging; the checks are on the order of events.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished.size() >= n; });
  };

  capture.frames.push_back({{0xFF, 0xD8, 0xFF, 0xD9}, ""});
  capture.holdCapture = true;
  send("frame", "{\"id\":\"" + std::string(kId) + "\",\"width\":640,\"height\":480}");
  ASSERT_TRUE(capture.waitCaptureEntered());
  // While the capture is held: a quick operation, a profile write (its own lane) and a second frame.
  send("info", "{}");
  send("pair-address", "{\"address\":\"https://relay.example\"}");
  send("frame", "{\"id\":\"" + std::string(kId) + "\",\"width\":640,\"height\":480}");
  bool othersDone = waitFor(3);
  capture.releaseCapture();
  EXPECT_TRUE(waitFor(4));
  busy.reset();
  io.join();
  work.stop();

  ASSERT_TRUE(othersDone) << "the other requests waited for the capture";
  ASSERT_EQ(finished.size(), 4u);
  EXPECT_EQ(finished.back(), "frame 200") << "the held capture finished last";
  std::sort(finished.begin(), finished.end() - 1);
  EXPECT_EQ(finished, (std::vector<std::string>{"frame 429", "info 200", "pair-address 200", "frame 200"}));
  EXPECT_EQ(call({"profile"}).field("hostAddress"), "https://relay.example");
}

}  // namespace
}  // namespace kv::desktop
