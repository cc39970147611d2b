#include "desktop/native_bridge.h"

#include "desktop/frame_changes.h"
#include "desktop/screen_stream.h"

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>

namespace kv::desktop {
namespace json = boost::json;
namespace {

// Member readers: null keeps the zero value, any other wrong type fails.
bool readString(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}

bool readBool(const json::value& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}

// An integer member must be written as an integer: no fraction, no exponent, within 64 bits.
bool readInt(const json::value& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_int64()) {
    out = v.as_int64();
    return true;
  }
  if (v.is_uint64()) return false;  // beyond the signed 64-bit range
  return false;
}

bool readNumber(const json::value& v, double& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.to_number<double>();
  return true;
}

bool readAction(const json::value& v, Action& a) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [k, m] : v.as_object()) {
    bool ok = true;
    if (k == "kind") ok = readString(m, a.kind);
    else if (k == "x") ok = readNumber(m, a.x);
    else if (k == "y") ok = readNumber(m, a.y);
    else if (k == "button") ok = readInt(m, a.button);
    else if (k == "down") ok = readBool(m, a.down);
    else if (k == "code") ok = readString(m, a.code);
    else if (k == "wheel") ok = readInt(m, a.wheel);
    else if (k == "pan") ok = readInt(m, a.pan);
    else if (k == "text") ok = readString(m, a.text);
    if (!ok) return false;
  }
  return true;
}

// "since" and "wait" never fail a request: anything but an integer in 0..2^32-1 reads as 0 (no frame drawn), so the
// specified operations keep ignoring the member.
std::uint32_t readLenientU32(const json::value& v) {
  if (v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= std::int64_t{UINT32_MAX}) return std::uint32_t(v.as_int64());
  return 0;
}

bool readProof(const json::value& v, std::optional<DeviceProof>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return false;
  DeviceProof p;
  for (const auto& [k, m] : v.as_object()) {
    bool ok = true;
    if (k == "publicKey") ok = readString(m, p.publicKey);
    else if (k == "signature") ok = readString(m, p.signature);
    if (!ok) return false;
  }
  out = std::move(p);
  return true;
}

void status(http::Response& res, unsigned code) {
  res.result(code);
  res.body().clear();
}

int clampInt(std::int64_t v) {
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

}  // namespace

bool decodeNativeRequest(std::string_view body, NativeRequest& out) {
  out = {};
  json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (ec || !parser.done()) return false;
  json::value v = parser.release();
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [k, m] : v.as_object()) {
    bool ok = true;
    if (k == "key") ok = readString(m, out.key);
    else if (k == "address") ok = readString(m, out.address);
    else if (k == "phrase") ok = readString(m, out.phrase);
    else if (k == "invitation") ok = readString(m, out.challenge.invitation);
    else if (k == "nonce") ok = readString(m, out.challenge.nonce);
    else if (k == "phase") ok = readString(m, out.challenge.phase);
    else if (k == "sdp") ok = readString(m, out.challenge.sdp);
    else if (k == "proof") ok = readProof(m, out.challenge.proof);
    else if (k == "id") ok = readString(m, out.id);
    else if (k == "control") ok = readBool(m, out.control);
    else if (k == "on") ok = readBool(m, out.on);
    else if (k == "width") ok = readInt(m, out.width);
    else if (k == "height") ok = readInt(m, out.height);
    else if (k == "since") out.since = readLenientU32(m);
    else if (k == "wait") out.wait = readLenientU32(m);
    else if (k == "text") out.text = m.is_string() ? std::optional<std::string>(std::string(m.as_string())) : std::nullopt;
    else if (k == "events") {
      if (m.is_null()) {
        out.events.clear();
      } else if (!m.is_array()) {
        ok = false;
      } else {
        out.events.clear();
        for (const auto& e : m.as_array()) {
          Action a;
          if (!readAction(e, a)) return false;
          out.events.push_back(std::move(a));
        }
      }
    }
    if (!ok) return false;
  }
  return true;
}

namespace {

void writeJSON(http::Response& res, std::string body) {
  res.result(200);
  res.set(boost::beast::http::field::content_type, "application/json");
  body.push_back('\n');
  res.body() = std::move(body);
}

unsigned statusOf(StoreError e) {
  switch (e) {
    case StoreError::none: return 200;
    case StoreError::badRequest: return 400;
    case StoreError::refused: return 403;
    case StoreError::failed: break;
  }
  return 500;
}

std::string encode(const DeviceProfile& p) { return profileJSON(p, false); }

std::string encode(const DeviceProof& p) {
  json::object o;
  o["publicKey"] = p.publicKey;
  o["signature"] = p.signature;
  return json::serialize(o);
}

std::string encode(const DeviceCheck& c) {
  json::object o;
  o["label"] = c.label;
  o["trusted"] = c.trusted;
  o["valid"] = c.valid;
  return json::serialize(o);
}

template <class T>
void answer(http::Response& res, const StoreResult<T>& r) {
  if (r.ok()) writeJSON(res, encode(r.value));
  else status(res, statusOf(r.error));
}

void info(const BridgeContext& c, const NativeRequest&, http::Response& res) {
  int monitors = c.machine->monitorCount();
  bool armed = c.session->isArmed();
  json::object o;
  o["monitors"] = monitors;
  o["hotkey"] = c.hotkey;
  o["armed"] = armed;
  if (const char* name = c.machine->platformName(); *name) o["platform"] = name;
  writeJSON(res, json::serialize(o));
}

void start(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  status(res, isToken(r.id, 16) && c.session->start(r.id, r.control, false) ? 204 : 409);
}

void renew(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  status(res, c.session->renew(r.id) ? 204 : 410);
}

void stop(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  c.session->stopSession(r.id);
  status(res, 204);
}

void input(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  bool ok = !r.events.empty() && r.events.size() <= kMaxInputEvents && c.session->apply(r.id, r.events).empty();
  status(res, ok ? 204 : 409);
}

// "frame" in three steps, so that only the capture itself needs to run elsewhere: admission (which
// answers 403 or 429 at once and otherwise holds the gate), the capture, and the answer.
bool frameAdmit(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  if (!c.session->captureActive(r.id)) return status(res, 403), false;
  if (!c.gate->tryEnter()) return status(res, 429), false;
  return true;
}

struct GateLeave {
  CaptureGate* g;
  ~GateLeave() { g->leave(); }
};

CaptureResult frameCapture(const BridgeContext& c, const NativeRequest& r) {
  return c.capture->captureJPEG(clampInt(r.width), clampInt(r.height));
}

void frameAnswer(const BridgeContext& c, const NativeRequest& r, const CaptureResult& shot, http::Response& res) {
  if (!shot.ok() || !c.session->captureActive(r.id)) return status(res, 410);
  res.result(200);
  res.set(boost::beast::http::field::content_type, "image/jpeg");
  res.body().assign(reinterpret_cast<const char*>(shot.jpeg.data()), shot.jpeg.size());
}

void frame(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  if (!frameAdmit(c, r, res)) return;
  GateLeave leave{c.gate};
  frameAnswer(c, r, frameCapture(c, r), res);
}

// "frame-changes": "frame" answered by change (frame_changes.h); 204 when nothing changed.
ChangesResult changesCapture(const BridgeContext& c, const NativeRequest& r) {
  // An idle screen holds the answer back a while; the wait ends early when the session does.
  ChangeWait wait{std::min(std::chrono::milliseconds(r.wait), kMaxChangeWait),
                  [&c, &r] { return c.session->captureActive(r.id); }};
  return c.capture->captureChanges(clampInt(r.width), clampInt(r.height), r.since, wait);
}

void changesAnswer(const BridgeContext& c, const NativeRequest& r, const ChangesResult& shot, http::Response& res) {
  if (!shot.ok() || !c.session->captureActive(r.id)) return status(res, 410);
  if (shot.unchanged()) return status(res, 204);
  res.result(200);
  res.set(boost::beast::http::field::content_type, kChangesContentType);
  res.body().assign(reinterpret_cast<const char*>(shot.body.data()), shot.body.size());
}

void frameChanges(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  if (!frameAdmit(c, r, res)) return;
  GateLeave leave{c.gate};
  changesAnswer(c, r, changesCapture(c, r), res);
}

// The shared clipboard: only for the attended control session with that id, and never for one that ended
// while the clipboard was being read.
void clipboardRead(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  if (!c.clipboard) return status(res, 404);
  if (!c.session->controlActive(r.id)) return status(res, 409);
  ClipboardText got = c.clipboard->read();
  if (!c.session->controlActive(r.id)) return status(res, 409);
  json::object o;
  switch (got.kind) {
    case ClipboardText::text:
      o["text"] = got.value;
      return writeJSON(res, json::serialize(o));
    case ClipboardText::tooLong:
      o["tooLong"] = true;
      return writeJSON(res, json::serialize(o));
    case ClipboardText::none:
      return status(res, 204);
    case ClipboardText::failed:
      break;
  }
  status(res, 429);  // held by another program, or its owner did not answer in time: ask again later
}

void clipboardWrite(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  if (!c.clipboard) return status(res, 404);
  if (!r.text || r.text->size() > kMaxClipboardText) return status(res, 400);
  if (!c.session->controlActive(r.id)) return status(res, 409);
  status(res, c.clipboard->write(*r.text) ? 204 : 429);
}

// The window asks for the person's attention while a request waits for approval.
void attention(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  if (!c.window) return status(res, 404);
  c.window->attention(r.on);
  status(res, 204);
}

// The channels' offers: where the page opens each and which version it speaks.
void channelOffer(http::Response& res, std::string_view path, int version, json::array encodings = {}) {
  json::object o;
  o["path"] = path;
  o["version"] = version;
  if (!encodings.empty()) o["encodings"] = std::move(encodings);
  writeJSON(res, json::serialize(o));
}

void inputChannelOffer(const BridgeContext&, const NativeRequest&, http::Response& res) {
  channelOffer(res, kInputSocketPath, kInputSocketVersion);
}

// 404 where the platform has no screen source.
void screenChannelOffer(const BridgeContext& c, const NativeRequest&, http::Response& res) {
  if (!c.screenSource || !c.rectEncoder) return status(res, 404);
  // The encodings beyond the first version's this program sends when the hello asks for them: the deflate
  // stream (5) where the platform deflates. Without any, the answer is the first version's, byte for byte.
  const auto encoder = c.rectEncoder();
  json::array encodings;
  if (encoder && encoder->deflates()) encodings.push_back(int(RectEncoding::zlib));
  channelOffer(res, kScreenSocketPath, kScreenSocketVersion, std::move(encodings));
}

void deviceArm(const BridgeContext& c, const NativeRequest&, http::Response& res) {
  status(res, c.hotkey && c.session->arm() ? 204 : 409);
}

void deviceDisarm(const BridgeContext& c, const NativeRequest&, http::Response& res) {
  c.session->stop();
  status(res, 204);
}

void unattendedStart(const BridgeContext& c, const NativeRequest& r, http::Response& res) {
  // The profile store's lock is taken and released before the session's.
  bool ok = isToken(r.id, 16) && c.profiles->trusted(r.challenge) && c.session->start(r.id, r.control, true);
  status(res, ok ? 204 : 403);
}

// The lane of the work pool an operation runs on, or none for the quick ones, which run in the handler.
// "frame" and "frame-changes" are admitted in the handler, and only their capture runs on the capture lane.
enum class Lane { none, capture, input, profile, clipboard };

struct Operation {
  void (*run)(const BridgeContext&, const NativeRequest&, http::Response&);
  Lane lane = Lane::none;
};

const std::map<std::string_view, Operation> kOperations = {
    {"info", {info}},
    {"start", {start}},
    {"renew", {renew}},
    {"stop", {stop}},
    {"input", {input, Lane::input}},
    {"input-channel", {inputChannelOffer}},
    {"screen-channel", {screenChannelOffer}},
    {"frame", {frame, Lane::capture}},
    {"frame-changes", {frameChanges, Lane::capture}},
    {"clipboard-read", {clipboardRead, Lane::clipboard}},
    {"clipboard-write", {clipboardWrite, Lane::clipboard}},
    {"attention", {attention}},
    {"device-arm", {deviceArm}},
    {"device-disarm", {deviceDisarm}},
    {"unattended-start", {unattendedStart, Lane::profile}},
    {"profile",
     {[](const BridgeContext& c, const NativeRequest&, http::Response& res) { answer(res, c.profiles->profile()); },
      Lane::profile}},
    {"pair-peer",
     {[](const BridgeContext& c, const NativeRequest& r, http::Response& res) {
        answer(res, c.profiles->pairPeer(r.key, r.address));
      },
      Lane::profile}},
    {"pair-reset",
     {[](const BridgeContext& c, const NativeRequest& r, http::Response& res) {
        answer(res, c.profiles->pairReset(r.phrase));
      },
      Lane::profile}},
    {"pair-address",
     {[](const BridgeContext& c, const NativeRequest& r, http::Response& res) {
        answer(res, c.profiles->pairAddress(r.address));
      },
      Lane::profile}},
    {"pair-untrust",
     {[](const BridgeContext& c, const NativeRequest&, http::Response& res) { answer(res, c.profiles->pairUntrust()); },
      Lane::profile}},
    {"device-sign",
     {[](const BridgeContext& c, const NativeRequest& r, http::Response& res) {
        answer(res, c.profiles->deviceSign(r.challenge));
      },
      Lane::profile}},
    {"device-trust",
     {[](const BridgeContext& c, const NativeRequest& r, http::Response& res) {
        answer(res, c.profiles->deviceTrust(r.challenge));
      },
      Lane::profile}},
    {"device-verify",
     {[](const BridgeContext& c, const NativeRequest& r, http::Response& res) {
        answer(res, c.profiles->deviceVerify(r.challenge));
      },
      Lane::profile}},
};

}  // namespace

void runNativeOperation(const BridgeContext& context, std::string_view operation, const NativeRequest& request,
                        http::Response& res) {
  auto it = kOperations.find(operation);
  if (it == kOperations.end()) return status(res, 404);
  it->second.run(context, request, res);
}

namespace {

struct Bridge {
  explicit Bridge(BridgeContext ctx) : c(std::move(ctx)) {
    if (c.work) capture = c.work->lane(), input = c.work->lane(), profile = c.work->lane(), clipboard = c.work->lane();
  }
  const BridgeContext c;
  std::optional<WorkPool::Lane> capture, input, profile, clipboard;

  // The capture lane is not handed out here: its operations are split around it in the handler.
  const std::optional<WorkPool::Lane>& lane(Lane l) const {
    static const std::optional<WorkPool::Lane> none;
    switch (l) {
      case Lane::input: return input;
      case Lane::profile: return profile;
      case Lane::clipboard: return clipboard;
      case Lane::capture:
      case Lane::none: break;
    }
    return none;
  }
};

}  // namespace

http::Handler NativeBridge(BridgeContext ctx) {
  auto b = std::make_shared<const Bridge>(std::move(ctx));
  return [b](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    const BridgeContext* c = &b->c;
    // Admission: the window's origin, then the desktop key (compared in constant time), then the body.
    if (req.header("Origin") != c->windowOrigin) {
      status(res, 403);
      co_return;
    }
    std::string_view key = req.header("X-Desktop-Key");
    if (key.size() != c->desktopKey.size() || !constantTimeEqual(key, c->desktopKey)) {
      status(res, 403);
      co_return;
    }
    std::string_view operation = req.pathValue("operation");
    auto body = co_await req.readBody(operation == "clipboard-write" && c->clipboard ? kMaxClipboardBody : kMaxNativeBody);
    NativeRequest r;
    if (body.status != http::BodyResult::ok || !decodeNativeRequest(body.body, r)) {
      status(res, 400);
      co_return;
    }
    if (operation == "frame" && b->capture) {
      // A second frame is turned away at once (429) rather than queued behind the running capture.
      if (!frameAdmit(*c, r, res)) co_return;
      GateLeave leave{c->gate};
      CaptureResult shot;
      co_await WorkPool::run(*b->capture, [c, &r, &shot] { shot = frameCapture(*c, r); });
      frameAnswer(*c, r, shot, res);
    } else if (operation == "frame-changes" && b->capture) {
      if (!frameAdmit(*c, r, res)) co_return;
      GateLeave leave{c->gate};
      ChangesResult shot;
      co_await WorkPool::run(*b->capture, [c, &r, &shot] { shot = changesCapture(*c, r); });
      changesAnswer(*c, r, shot, res);
    } else if (auto it = kOperations.find(operation); it == kOperations.end()) {
      status(res, 404);
    } else if (const auto& lane = b->lane(it->second.lane)) {
      co_await WorkPool::run(*lane, [c, run = it->second.run, &r, &res] { run(*c, r, res); });
    } else {
      it->second.run(*c, r, res);
    }
  };
}

}  // namespace kv::desktop
