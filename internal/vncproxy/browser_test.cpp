#include <gtest/gtest.h>

#include "internal/vncproxy/fixture_test.h"

namespace kiv::vncproxy {
namespace {

using namespace testing;

const std::string v38 = "RFB 003.008\n";

struct Exchange {
  std::string error;    // of AcceptClient, empty on success
  std::string written;  // what the server side wrote
  std::string left;     // what the browser sent that AcceptClient left unread
};

// Runs AcceptClient on a browser that sends its bytes, then ends its stream.
Exchange Accept(const std::string& browser_bytes) {
  Loop loop;
  auto [browser, server] = loop.Pair();
  Exchange x;
  loop.Spawn([](TcpStream& b, std::string bytes, std::string& written) -> asio::awaitable<void> {
    co_await b.Write(bytes);
    Shut(b);
    written = co_await ReadAll(b);
  }(*browser, browser_bytes, x.written));
  loop.Spawn(
      [](TcpStream& s, std::string& left) -> asio::awaitable<void> {
        struct Shutter {
          TcpStream& s;
          ~Shutter() { Shut(s); }
        } shutter{s};
        co_await AcceptClient(s);
        left = co_await ReadAll(s);
      }(*server, x.left),
      &x.error);
  loop.Run();
  return x;
}

TEST(AcceptClient, OffersNoneAndLeavesClientInit) {
  Exchange x = Accept(v38 + Bytes({1}) + Bytes({1}));
  EXPECT_EQ(x.error, "");
  EXPECT_EQ(x.written, v38 + Bytes({1, 1}) + Be32(0));
  EXPECT_EQ(x.left, Bytes({1}));  // the ClientInit, for the relay
}

TEST(AcceptClient, RefusesOtherVersionsAndTypes) {
  Exchange x = Accept("RFB 003.007\n" + Bytes({1}));
  EXPECT_EQ(x.error, "version RFB du navigateur non prise en charge : \"RFB 003.007\\n\"");
  EXPECT_EQ(x.written, v38);

  x = Accept(v38 + Bytes({2}));
  EXPECT_EQ(x.error, "le navigateur a choisi une méthode de sécurité inattendue");
  EXPECT_EQ(x.written, v38 + Bytes({1, 1}));

  x = Accept("RFB");
  EXPECT_EQ(x.error, "connexion fermée");
}

// What RejectClient writes to a browser that sends browser_bytes.
std::string Reject(const std::string& browser_bytes, const std::string& reason) {
  Loop loop;
  auto [browser, server] = loop.Pair();
  std::string written;
  loop.Spawn([](TcpStream& b, std::string bytes, std::string& written) -> asio::awaitable<void> {
    co_await b.Write(bytes);
    Shut(b);
    written = co_await ReadAll(b);
  }(*browser, browser_bytes, written));
  loop.Spawn([](TcpStream& s, std::string reason) -> asio::awaitable<void> {
    co_await RejectClient(s, reason);
    Shut(s);
  }(*server, reason));
  loop.Run();
  return written;
}

TEST(RejectClient, ReasonInLatin1) {
  EXPECT_EQ(Reject(v38, "refusé → non"), v38 + Bytes({0}) + Be32(12) + "refus\xE9 ? non");
  // Whatever version the browser sent.
  EXPECT_EQ(Reject("RFB 003.003\n", "x"), v38 + Bytes({0}) + Be32(1) + "x");
}

TEST(RejectClient, BrowserGoneIsNoFailure) {
  // The browser ends its stream before its version: only ours is written.
  EXPECT_EQ(Reject("", "refusé"), v38);
}

}  // namespace
}  // namespace kiv::vncproxy
