#include "desktop/app.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <optional>
#include <thread>

#include "desktop/testing/test_platform.h"
#include "relay/relay.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using testing::TestPlatform;

struct Reply {
  unsigned status = 0;
  bhttp::fields headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// One request over a real loopback connection.
Reply fetch(const std::string& localAddress, const std::string& method, const std::string& target,
            const std::string& host, std::vector<std::pair<std::string, std::string>> headers = {},
            const std::string& body = "") {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  auto port = static_cast<unsigned short>(std::stoi(localAddress.substr(localAddress.rfind(':') + 1)));
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, host);
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(method == "HEAD");  // a HEAD answer announces a body it does not send
  bhttp::read(socket, buffer, parser);
  auto res = parser.release();
  Reply r{res.result_int(), {}, res.body()};
  for (auto& f : res) r.headers.insert(f.name_string(), f.value());
  return r;
}

// The bridge's objects over fakes, for a local server in a test.
struct BridgeFakes {
  BridgeContext context(const std::string& desktopKey) {
    BridgeContext c;
    c.desktopKey = desktopKey;
    c.profiles = &profiles;
    c.hotkey = true;
    c.session = &session;
    c.gate = &gate;
    c.machine = &machine;
    c.capture = &capture;
    return c;
  }

  testing::FakeMachine machine;
  testing::FakeInput input;
  testing::FakeCapture capture;
  testing::FakeSecrets secrets;
  testing::FakeFolders files;
  InputSession session{machine, input};
  CaptureGate gate;
  ProfileStore profiles{secrets, files, testing::uniqueTempFolder("kv-app-") / "pairing.dat"};
};

class LocalServerTest : public ::testing::Test, protected BridgeFakes {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    host = server.localAddress();
    ASSERT_TRUE(host.starts_with("127.0.0.1:"));
    server.start(context(key));
  }
  Reply get(const std::string& target, const std::string& h) { return fetch(host, "GET", target, h); }
  Reply native(const std::string& op, const std::string& body = "{}") {
    return fetch(host, "POST", "/native/" + op, host, {{"Origin", "http://" + host}, {"X-Desktop-Key", key}}, body);
  }

  std::string key = std::string(42, 'Q') + "A";
  LocalServer server;
  std::string host;
};

// An input channel over a real loopback connection. The test runs no expiry sweep: whatever closes a
// channel here is the session's end itself.
class InputChannel {
 public:
  InputChannel(const std::string& host, const std::string& key, const std::string& id) {
    auto port = static_cast<unsigned short>(std::stoi(host.substr(host.rfind(':') + 1)));
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(boost::beast::websocket::stream_base::decorator(
        [host](boost::beast::websocket::request_type& req) { req.set(bhttp::field::origin, "http://" + host); }));
    ws.handshake(host, "/native/input-v1");
    hello = say("{\"key\":\"" + key + "\",\"id\":\"" + id + "\"}");
  }
  // Sends one message; the answer, or "closed" when the program closed the channel instead.
  std::string say(const std::string& text) {
    ws.write(asio::buffer(text));
    return answer();
  }
  // A channel that stays open when it should close fails the test after a generous limit, not the run.
  std::string answer() {
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::error_code> done;
    ws.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { done = ec; });
    ioc.restart();
    ioc.run_for(std::chrono::seconds(20));
    if (!done) {
      ws.next_layer().close();
      ioc.restart();
      ioc.run();
      return "no answer";
    }
    if (*done == boost::beast::websocket::error::closed) return "closed";
    if (*done) return "error: " + done->message();
    return boost::beast::buffers_to_string(buffer.data());
  }

  asio::io_context ioc;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws{ioc};
  std::string hello;
};

TEST_F(LocalServerTest, AnInputChannelServesOnlyItsOwnSession) {
  const std::string a(21, 'A'), b(21, 'B');
  const std::string idA = a + "A", idB = b + "A";
  const std::string move = R"(,"events":[{"kind":"move","x":0.5,"y":0.5}]})";
  ASSERT_EQ(native("start", "{\"id\":\"" + idA + "\",\"control\":true}").status, 204u);
  {
    InputChannel channel(host, key, idA);
    ASSERT_EQ(channel.hello, "{\"status\":204}");
    EXPECT_EQ(channel.say("{\"id\":\"" + idA + "\"" + move), "{\"status\":204}");
    // A batch naming any other session answers 409 and ends the channel.
    EXPECT_EQ(channel.say("{\"id\":\"" + idB + "\"" + move), "{\"status\":409}");
    EXPECT_EQ(channel.answer(), "closed");
  }
  {
    // The session's stop closes its channel by itself, not a later sweep: a batch naming the next session
    // on it moves nothing.
    InputChannel channel(host, key, idA);
    ASSERT_EQ(channel.hello, "{\"status\":204}");
    input.clearCalls();
    ASSERT_EQ(native("stop", "{\"id\":\"" + idA + "\"}").status, 204u);
    ASSERT_EQ(native("start", "{\"id\":\"" + idB + "\",\"control\":true}").status, 204u);
    boost::beast::error_code ec;
    channel.ws.write(asio::buffer("{\"id\":\"" + idB + "\"" + move), ec);
    std::string last = channel.answer();
    if (last != "closed") {
      EXPECT_EQ(last, "{\"status\":409}");
      EXPECT_EQ(channel.answer(), "closed");
    }
    EXPECT_TRUE(input.injected().empty());
  }
  {
    // And so does the end of every session (the unattended mode's disarm, the program's end).
    InputChannel channel(host, key, idB);
    ASSERT_EQ(channel.hello, "{\"status\":204}");
    ASSERT_EQ(native("device-disarm").status, 204u);
    EXPECT_EQ(channel.answer(), "closed");
  }
}

TEST_F(LocalServerTest, HostGuardRefusesEveryOtherName) {
  std::string port = host.substr(host.find(':') + 1);
  for (const std::string& target : {"/native/info", "/desktop/", "/", "/desktop/host.mjs", "/v1/rooms/x"}) {
    for (const std::string& h : {"localhost:" + port, std::string("127.0.0.1"), "127.0.0.1:" + port + ".",
                                 std::string("[::1]:") + port}) {
      Reply r = get(target, h);
      EXPECT_EQ(r.status, 403u) << target << " Host " << h;
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Cache-Control"), "");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "");
    }
  }
  Reply posted = fetch(host, "POST", "/native/info", "localhost:" + port,
                       {{"Origin", "http://" + host}, {"X-Desktop-Key", key}}, "{}");
  EXPECT_EQ(posted.status, 403u);
}

TEST_F(LocalServerTest, HostModule) {
  Reply r = get("/desktop/host.mjs", host);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, hostModule());
  EXPECT_NE(r.body.find("export async function startDesktop"), std::string::npos);
  Reply head = fetch(host, "HEAD", "/desktop/host.mjs", host);
  EXPECT_EQ(head.status, 200u);
  Reply posted = fetch(host, "POST", "/desktop/host.mjs", host);
  EXPECT_NE(posted.body, hostModule()) << "POST goes to the site under /desktop/";
}

TEST_F(LocalServerTest, EveryHostModuleIsServedBesideTheEntry) {
  std::vector<std::string_view> names = hostModuleNames();
  EXPECT_GT(names.size(), 1u);
  for (std::string_view name : names) {
    std::string target = "/desktop/" + std::string(name);
    Reply r = get(target, host);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8") << target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << target;
    EXPECT_EQ(r.body, hostModule(name)) << target;
    EXPECT_FALSE(r.body.empty()) << target;
    std::string port = host.substr(host.find(':') + 1);
    EXPECT_EQ(get(target, "localhost:" + port).status, 403u) << target;
  }
  // The page modules the host modules import still come from the site.
  Reply app = get("/desktop/app.mjs", host);
  EXPECT_EQ(app.status, 200u);
  EXPECT_EQ(app.body.find("export async function startDesktop"), std::string::npos);
  EXPECT_EQ(get("/desktop/host-unknown.mjs", host).status, 404u);
}

TEST_F(LocalServerTest, SiteUnderDesktopHasThePrefixRemoved) {
  Reply root = get("/", host);
  Reply desktop = get("/desktop/", host);
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(desktop.status, root.status);
  EXPECT_EQ(desktop.body, root.body);
  EXPECT_EQ(desktop.header("Cache-Control"), "no-store");
  EXPECT_EQ(desktop.header("X-Frame-Options"), "DENY") << "the site's own headers";
  Reply missing = get("/desktop/none.mjs", host);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, get("/none.mjs", host).body);
  Reply index = get("/desktop/index.html", host);
  EXPECT_EQ(index.status, 301u);
  EXPECT_EQ(index.header("Location"), "./");
  EXPECT_EQ(get("/desktop", host).status, 301u);
}

TEST_F(LocalServerTest, NativeRoutes) {
  Reply info = native("info");
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(info.body, "{\"monitors\":1,\"hotkey\":true,\"armed\":false}\n");
  EXPECT_EQ(info.header("Cache-Control"), "no-store");
  EXPECT_EQ(info.header("X-Content-Type-Options"), "nosniff");
  Reply refused = fetch(host, "POST", "/native/info", host, {{"Origin", "http://" + host}}, "{}");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(refused.header("Cache-Control"), "no-store") << "bridge refusals pass the guard";
  Reply viaGet = get("/native/info", host);
  EXPECT_EQ(viaGet.status, 404u);
  EXPECT_EQ(viaGet.body, "404 page not found\n") << "GET /native/info is the site's";
  EXPECT_EQ(viaGet.header("X-Frame-Options"), "DENY");
}

TEST_F(LocalServerTest, RelayRoutesAreServed) {
  // A room route answers with the relay's own refusal, not the site's missing-page text.
  Reply r = get("/v1/rooms/x", host);
  EXPECT_NE(r.body, "404 page not found\n");
  EXPECT_NE(r.status, 200u);
  EXPECT_NE(r.status, 403u);
}

// Closing the server while a long poll is parked in the relay and the room's and the ticket's expiry timers
// are pending: the connections, the relay's timers and the coroutines that refer to the relay are torn down
// before the relay itself (the sanitizer build reports any use after free).
TEST(LocalServerShutdown, ParkedLongPollAndPendingTimers) {
  BridgeFakes fakes;
  auto server = std::make_unique<LocalServer>();
  ASSERT_TRUE(server->listen());
  server->start(fakes.context(std::string(43, 'K')));
  const std::string host = server->localAddress();
  const std::string key(43, 'A'), room = "/v1/rooms/" + std::string(22, 'R').replace(21, 1, "A");
  const std::vector<std::pair<std::string, std::string>> keys = {{"X-Room-Key", key}, {"X-Close-Key", key}};
  ASSERT_EQ(fetch(host, "PUT", room, host, keys).status, 201u);
  auto ticketHeaders = keys;
  ticketHeaders.emplace_back("X-Ticket-Tag", std::string(21, 'T') + "A");
  ASSERT_EQ(fetch(host, "PUT", "/v1/pairs/" + std::string(21, 'P') + "A", host, ticketHeaders,
                  std::string(40, 'E'))
                .status,
            201u);

  asio::io_context ioc;
  asio::ip::tcp::socket poll(ioc);
  poll.connect({asio::ip::make_address("127.0.0.1"),
                static_cast<unsigned short>(std::stoi(host.substr(host.rfind(':') + 1)))});
  std::string request = "GET " + room + "?role=0&after=0 HTTP/1.1\r\nHost: " + host + "\r\nX-Room-Key: " + key +
                        "\r\n\r\n";
  asio::write(poll, asio::buffer(request));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server->relay()->waiting() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server->relay()->waiting(), 1) << "the poll is parked";

  server.reset();
  // The parked client's connection is closed without an answer.
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(poll.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// The whole program over the scripted platform.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::uniqueTempFolder("kv-run-");
    platform.folders.value = {"", (root / "roaming").string()};
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  TestPlatform platform;
  std::filesystem::path root;
};

TEST_F(RunTest, WindowAddressAndClosingReleasesHeldKeys) {
  std::string address;
  platform.window.onWindow = [&](const std::string& a) {
    address = a;
    // http://127.0.0.1:port/desktop/#key
    auto hash = a.find('#');
    ASSERT_NE(hash, std::string::npos);
    std::string origin = a.substr(0, a.find("/desktop/"));
    std::string local = origin.substr(7), key = a.substr(hash + 1);
    auto call = [&](const std::string& op, const std::string& body) {
      return fetch(local, "POST", "/native/" + op, local, {{"Origin", origin}, {"X-Desktop-Key", key}}, body);
    };
    const std::string id = "AAAAAAAAAAAAAAAAAAAAAA";
    ASSERT_EQ(call("start", "{\"id\":\"" + id + "\",\"control\":true}").status, 204u);
    ASSERT_EQ(call("input", "{\"id\":\"" + id + "\",\"events\":[{\"kind\":\"key\",\"code\":\"ShiftLeft\",\"down\":true}]}")
                  .status,
              204u);
    // With LOCALAPPDATA empty the profile lives under the roaming folder.
    ASSERT_EQ(call("pair-reset", "{}").status, 200u);
    platform.input.clearCalls();
  };
  EXPECT_EQ(runDesktop(platform.platform()), 0);
  EXPECT_TRUE(platform.errors.shown.empty());
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:"));
  auto hash = address.find('#');
  EXPECT_EQ(address.substr(hash - 9, 9), "/desktop/");
  EXPECT_TRUE(isToken(address.substr(hash + 1), 32));
  EXPECT_EQ(std::filesystem::path(platform.window.folder), root / "roaming" / "Korvelin" / "WebView2");
  EXPECT_TRUE(std::filesystem::exists(root / "roaming" / "Korvelin" / "pairing.dat"));
  auto calls = platform.input.injected();
  ASSERT_EQ(calls.size(), 1u) << "shutdown releases the held key";
  EXPECT_EQ(calls[0], std::vector<InputEvent>{keyEvent("ShiftLeft", false)});
}

TEST_F(RunTest, TickLoopEndsAnUnrenewedSessionWithoutAnyCall) {
  platform.window.onWindow = [&](const std::string& a) {
    std::string origin = a.substr(0, a.find("/desktop/"));
    std::string local = origin.substr(7), key = a.substr(a.find('#') + 1);
    auto call = [&](const std::string& op, const std::string& body) {
      return fetch(local, "POST", "/native/" + op, local, {{"Origin", origin}, {"X-Desktop-Key", key}}, body);
    };
    const std::string id = "AAAAAAAAAAAAAAAAAAAAAA";
    ASSERT_EQ(call("start", "{\"id\":\"" + id + "\",\"control\":true}").status, 204u);
    ASSERT_EQ(call("input", "{\"id\":\"" + id + "\",\"events\":[{\"kind\":\"key\",\"code\":\"KeyW\",\"down\":true}]}")
                  .status,
              204u);
    platform.input.clearCalls();
    // No renewal: the 400 ms tick ends the session a little after 5 s and lets go of the key.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (platform.input.injected().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(platform.input.injected().size(), 1u);
    EXPECT_EQ(platform.input.injected()[0], std::vector<InputEvent>{keyEvent("KeyW", false)});
    EXPECT_EQ(call("renew", "{\"id\":\"" + id + "\"}").status, 410u);
  };
  runDesktop(platform.platform());
  EXPECT_EQ(platform.input.injected().size(), 1u) << "nothing left to release at shutdown";
}

TEST_F(RunTest, ClosingTheWindowCutsARunningBatchShort) {
  testing::SlowInput slow;
  Platform p{platform.machine, slow, platform.capture, platform.secrets, platform.hotkey, platform.window,
             platform.errors, platform.folders};
  std::thread batch;
  std::string text(300, 'a');
  bool reached = false;
  std::string outcome = "not returned";  // what the batch's call got, for a failure to show
  platform.window.onWindow = [&](const std::string& a) {
    std::string origin = a.substr(0, a.find("/desktop/"));
    std::string local = origin.substr(7), key = a.substr(a.find('#') + 1);
    auto call = [local, origin, key](const std::string& op, const std::string& body) {
      return fetch(local, "POST", "/native/" + op, local, {{"Origin", origin}, {"X-Desktop-Key", key}}, body);
    };
    const std::string id = "AAAAAAAAAAAAAAAAAAAAAA";
    ASSERT_EQ(call("start", "{\"id\":\"" + id + "\",\"control\":true}").status, 204u);
    slow.holdAfter = 4;
    batch = std::thread([call, id, text, &outcome] {
      try {
        auto answer = call("input", "{\"id\":\"" + id + "\",\"events\":[{\"kind\":\"text\",\"text\":\"" + text + "\"}]}");
        outcome = "answered " + std::to_string(answer.status);
      } catch (const std::exception& e) {
        outcome = std::string("cut off: ") + e.what();  // as the closing server does
      }
    });
    reached = slow.waitForRecords(4);
  };  // the window closes with the batch in its middle
  runDesktop(p);
  if (batch.joinable()) batch.join();
  ASSERT_TRUE(reached) << "the batch never reached the injector; its call: " << outcome;
  EXPECT_EQ(slow.records().size(), 4u) << "the batch ended where the shutdown found it";
}

TEST_F(RunTest, EachStartHasItsOwnKeyAndPort) {
  std::vector<std::string> addresses;
  platform.window.onWindow = [&](const std::string& a) { addresses.push_back(a); };
  runDesktop(platform.platform());
  runDesktop(platform.platform());
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_NE(addresses[0].substr(addresses[0].find('#')), addresses[1].substr(addresses[1].find('#')));
}

TEST_F(RunTest, LocalFolderHoldsTheProfileWhenSet) {
  platform.folders.value.local = (root / "local").string();
  platform.window.onWindow = [&](const std::string& a) {
    std::string origin = a.substr(0, a.find("/desktop/"));
    std::string local = origin.substr(7), key = a.substr(a.find('#') + 1);
    EXPECT_EQ(fetch(local, "POST", "/native/pair-untrust", local, {{"Origin", origin}, {"X-Desktop-Key", key}}, "{}")
                  .status,
              200u);
  };
  runDesktop(platform.platform());
  EXPECT_TRUE(std::filesystem::exists(root / "local" / "Korvelin" / "pairing.dat"));
  EXPECT_FALSE(std::filesystem::exists(root / "roaming" / "Korvelin" / "pairing.dat"));
}

TEST_F(RunTest, StartUpFailures) {
  {
    TestPlatform p;
    p.folders.value = {(root / "local").string(), ""};
    EXPECT_EQ(runDesktop(p.platform()), 0);
    EXPECT_EQ(p.errors.shown, std::vector<std::string>{kDataFolderFailed});
    EXPECT_EQ(p.window.address, "");
  }
  for (WindowFailure failure :
       {WindowFailure::runtimeMissing, WindowFailure::windowFailed, WindowFailure::browserFailed}) {
    TestPlatform p;
    p.folders.value = platform.folders.value;
    p.window.failure = failure;
    EXPECT_EQ(runDesktop(p.platform()), 0);
    EXPECT_EQ(p.errors.shown, std::vector<std::string>{kWindowFailed});
  }
}

TEST_F(RunTest, HotkeyStopsTheSessionAndInfoReportsIt) {
  platform.hotkey.available = false;
  platform.window.onWindow = [&](const std::string& a) {
    std::string origin = a.substr(0, a.find("/desktop/"));
    std::string local = origin.substr(7), key = a.substr(a.find('#') + 1);
    auto call = [&](const std::string& op) {
      return fetch(local, "POST", "/native/" + op, local, {{"Origin", origin}, {"X-Desktop-Key", key}}, "{}");
    };
    EXPECT_EQ(call("info").body, "{\"monitors\":1,\"hotkey\":false,\"armed\":false}\n");
    EXPECT_EQ(call("device-arm").status, 409u);
  };
  runDesktop(platform.platform());

  TestPlatform p;
  p.folders.value = platform.folders.value;
  p.window.onWindow = [&](const std::string& a) {
    std::string origin = a.substr(0, a.find("/desktop/"));
    std::string local = origin.substr(7), key = a.substr(a.find('#') + 1);
    auto call = [&](const std::string& op) {
      return fetch(local, "POST", "/native/" + op, local, {{"Origin", origin}, {"X-Desktop-Key", key}}, "{}");
    };
    ASSERT_EQ(call("device-arm").status, 204u);
    ASSERT_TRUE(p.hotkey.pressed);
    p.hotkey.pressed();
    EXPECT_EQ(call("info").body, "{\"monitors\":1,\"hotkey\":true,\"armed\":false}\n");
  };
  runDesktop(p.platform());
}

}  // namespace
}  // namespace kv::desktop
