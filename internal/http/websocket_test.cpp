// The WebSocket facility through routes of the test's own, a real client and
// the real listener: subprotocol choice, message kinds and read limit, writes
// from two tasks at once, the write time limit and the close.
#include "internal/http/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>

#include "internal/base/errors.h"
#include "internal/http/router.h"
#include "internal/http/testing.h"
#include "internal/http/wsclient.h"
#include "internal/tlsutil/tlsutil.h"

namespace kiv::http {
namespace {

using namespace std::chrono_literals;
using testing::WSClient;

asio::awaitable<void> WriteLetters(std::shared_ptr<WebSocket> ws, char letter) {
  const std::string payload(1 << 20, letter);
  co_await ws->Write(false, payload);
}

// Echoes each message back with its kind; "pair" is answered by two tasks at
// once, each with one large message of its own letter.
asio::awaitable<void> HandleEcho(Request& req, Response& res) {
  const WebSocketOptions options{.subprotocol = "binary", .read_limit = 64};
  std::shared_ptr<WebSocket> ws = co_await Upgrade(req, res, options);
  if (!ws) co_return;
  try {
    while (true) {
      WebSocket::Message m = co_await ws->Read();
      std::string data(m.data.begin(), m.data.end());
      if (data != "pair") {
        co_await ws->Write(m.text, data);
        continue;
      }
      asio::co_spawn(co_await asio::this_coro::executor, WriteLetters(ws, 'a'), asio::detached);
      co_await WriteLetters(ws, 'b');
      // Both writes are done once a later message has gone out behind them.
      const std::string done = "fini";
      co_await ws->Write(true, done);
    }
  } catch (const Error&) {
  }
  try {
    co_await ws->Close(1000);
  } catch (const Error&) {
  }
}

// Writes 1 MiB messages under a 300 ms limit to a client that reads nothing.
std::promise<std::string> stalled;
asio::awaitable<void> HandleStalled(Request& req, Response& res) {
  const WebSocketOptions options{.subprotocol = "", .read_limit = 64};
  std::shared_ptr<WebSocket> ws = co_await Upgrade(req, res, options);
  if (!ws) co_return;
  const std::string payload(1 << 20, 'x');
  std::string failure;
  try {
    for (int i = 0; i < 1000; ++i) co_await ws->Write(false, payload, 300ms);
  } catch (const Error& e) {
    failure = e.what();
  }
  stalled.set_value(failure);
}

// The routes above, every answer carrying a header of the frame's, as the
// API's security headers are.
HandlerFunc Routes() {
  auto router = std::make_shared<Router>();
  router->Handle("GET /ws", HandleEcho);
  router->Handle("GET /stalled", HandleStalled);
  return [router](Request& req, Response& res) -> asio::awaitable<void> {
    res.headers.Set("X-Frame-Options", "DENY");
    co_await router->Serve(req, res);
  };
}

ListenerOptions FrameHeaders() {
  ListenerOptions options;
  options.frame_headers = [](std::string_view, Headers& h) { h.Set("X-Frame-Options", "DENY"); };
  return options;
}

class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() : ts_(Routes(), FrameHeaders()) {}

  WSClient Open(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
    return WSClient(ts_.address(), path, headers);
  }

  testing::TestListener ts_;
};

TEST_F(WebSocketTest, MessagesBothWays) {
  WSClient ws = Open("/ws", {{"Sec-WebSocket-Protocol", "chat, binary"}});
  EXPECT_EQ(ws.protocol(), "binary");
  ws.Send(true, "texte");
  ws.Send(false, std::string("\0\1\2", 3));
  auto a = ws.Read(), b = ws.Read();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->text);
  EXPECT_EQ(a->data, "texte");
  EXPECT_FALSE(b->text);
  EXPECT_EQ(b->data, std::string("\0\1\2", 3));

  // Two writers at once: each message arrives whole.
  ws.Send(true, "pair");
  std::vector<std::string> got;
  while (true) {
    auto m = ws.Read();
    ASSERT_TRUE(m);
    if (m->text) break;
    got.push_back(m->data);
  }
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) {
    EXPECT_EQ(g.size(), 1u << 20);
    EXPECT_EQ(g.find_first_not_of(g[0]), std::string::npos);
  }
  EXPECT_NE(got[0][0], got[1][0]);

  // Over the read limit: the server's read fails and it closes.
  ws.Send(false, std::string(65, 'x'));
  while (ws.Read()) {
  }
  EXPECT_NE(ws.close_code(), 0);
}

TEST_F(WebSocketTest, NoSubprotocolUnlessOffered) {
  WSClient ws = Open("/ws", {});
  EXPECT_EQ(ws.protocol(), "");
  ws.Close();
}

TEST_F(WebSocketTest, ForeignOriginIsRefused) {
  testing::Reply r = ts_.Do({.target = "/ws",
                             .headers = {{"Origin", "http://elsewhere.example"},
                                         {"Connection", "Upgrade"},
                                         {"Upgrade", "websocket"},
                                         {"Sec-WebSocket-Version", "13"},
                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.JSON()["error"], "origine refusée");
  WSClient same = Open("/ws", {{"Origin", "http://" + ts_.address()}});
  same.Close();
}

// Refusals and the handshake's answer are the server's own: the frame's
// headers, no library banner.
TEST_F(WebSocketTest, HandshakeAnswersCarryTheFramesHeaders) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  const std::string host = "Host: " + ts_.address() + "\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"GET ordinaire", "GET /ws HTTP/1.1\r\n" + host + "\r\n", 400,
       "requête d'ouverture de WebSocket invalide"},
      {"sans clé", "GET /ws HTTP/1.1\r\n" + host + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",
       400, "requête d'ouverture de WebSocket invalide"},
      {"HTTP/1.0", "GET /ws HTTP/1.0\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 13\r\n\r\n",
       400, "requête d'ouverture de WebSocket invalide"},
      {"version 8", "GET /ws HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 8\r\n\r\n",
       426, "version du protocole WebSocket non prise en charge (13 attendue)"},
      {"ouverture", "GET /ws HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 13\r\n\r\n",
       101, ""},
  };
  for (const Case& c : cases) {
    testing::Reply r = testing::Raw(ts_.address(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << " : " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.JSON()["error"], c.error) << c.name;
    }
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(r.headers.Get("Server"), "") << c.name;
  }
  EXPECT_EQ(testing::Raw(ts_.address(), cases[3].request).headers.Get("Sec-WebSocket-Version"), "13");
}

TEST(WebSocketTLS, MessagesAndCloseOverTLS) {
  char tmpl[] = "/tmp/kiv-http-ws-tls-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  tlsutil::Files files = tlsutil::EnsureSelfSigned(dir).files;
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  tlsutil::Config(tls->native_handle(), files.cert, files.key);
  {
    testing::TestListener ts(Routes(), {.tls = tls});
    WSClient ws(ts.address(), "/ws", {}, true);
    ws.Send(true, "chiffré");
    auto m = ws.Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "chiffré");
    ws.Close();
  }
  std::filesystem::remove_all(dir);
}

TEST_F(WebSocketTest, AWriteOverItsLimitDropsTheConnection) {
  stalled = {};
  auto result = stalled.get_future();
  WSClient ws = Open("/stalled", {});
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(result.get().empty());
}

}  // namespace
}  // namespace kiv::http
