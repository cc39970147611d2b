#pragma once
// The input channel: a WebSocket on the local server that carries the host page's input batches and their
// answers, so that a batch costs one message each way instead of an HTTP exchange. It admits exactly what
// the native bridge admits: the window's origin at the handshake (the host guard has already checked the
// Host), then the desktop key in the first message (never in the address, which browsers and proxies may
// record). That message also names the control session the channel serves, and the channel serves only
// that one: it closes as soon as that session ends, and a batch that names any other id answers 409 and
// closes it. Each later message is the body of an "input" call and gets the status "input" would answer,
// in order, one batch at a time. The page finds the channel through the native "input-channel"
// operation; a program without it answers 404 there, and the page keeps to "input".
//
//   hello   page → program  {"key": desktop key, "id": session id}
//   answer  program → page  {"status": 204}, or 400 / 403 / 409 and a close
//   batch   page → program  {"id": session id, "events": [...]}        (as "input")
//   answer  program → page  {"status": 204 | 400 | 409}; 409 and a close for another session's id
//
// The screen channel (/native/screen-v1, offered through "screen-channel") is admitted the same way. Its
// hello also gives the box the picture must fit, and it serves any kind of session, attended or
// unattended. After its answer the program pushes the screen stream (screen_stream.h) and the page sends
// acknowledgements; it closes at once when its session ends.
//
//   hello   page → program  {"key": desktop key, "id": session id, "width": W, "height": H}
//   answer  program → page  {"status": 204}, or 400 / 403 / 409 / 410 (no capture now) and a close
//   then    program → page  updates and cursor messages (binary)
//           page → program  {"ack": sequence}, {"refresh": true}; a message naming another id: 409, close
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "desktop/native_bridge.h"
#include "http/http.h"

namespace kv::desktop {

// The open channels of every kind that serves one session, so that a session's end closes its channels
// at once: the session tells the registry of every end (stop or expiry), and the registry closes the
// channels opened for that id.
class InputSockets {
 public:
  struct Channel;
  explicit InputSockets(InputSession& session);
  ~InputSockets();

  // Closes every channel whose session is no longer the current one. Run after each expiry check, and
  // once a channel is listed (its session may have ended between its check and the listing).
  void sweep();
  // Closes the channels of that session. Called by the session, under its lock.
  void sessionEnded(const std::string& id);
  // A later message of a channel is for its own session only; false for any other id (the caller answers
  // 409 and closes the channel).
  static bool ownSession(const Channel& channel, std::string_view id);

  // Lets go of every channel: the server's context is about to go, and the channels' timers with it. The
  // screen streams' threads are stopped first.
  void clear();

  void add(const std::shared_ptr<Channel>& channel);
  void remove(const Channel* channel);

 private:
  InputSession& session_;
  std::mutex mu_;  // taken inside the session's lock (sessionEnded), so never held while taking it
  std::vector<std::shared_ptr<Channel>> channels_;
};

// GET /native/input-v1: upgrades a WebSocket request from the window's origin (403 for any other origin);
// a request without an upgrade goes to `other`, as it would without this route.
http::Handler InputSocket(BridgeContext context, std::shared_ptr<InputSockets> sockets, http::Handler other);

// GET /native/screen-v1, as InputSocket admits it.
http::Handler ScreenSocket(BridgeContext context, std::shared_ptr<InputSockets> sockets, http::Handler other);

}  // namespace kv::desktop
