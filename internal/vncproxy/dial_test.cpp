// Against the Xvnc servers of scripts/peers/vnc (KIV_TEST_VNC_*).
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdlib>

#include "internal/base/harness.h"
#include "internal/vncproxy/fixture_test.h"
#include "internal/vncproxy/wire.h"

namespace kiv::vncproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::Env;

int Port(const char* name) { return std::atoi(Env(name).c_str()); }

struct Desktop {
  int width = 0, height = 0, depth = 0;
  std::string name;
};

// Dials, then sends the ClientInit and reads the ServerInit.
Desktop Open(int port, const std::string& password, std::string& error) {
  Loop loop;
  Desktop d;
  loop.Spawn(
      [](int port, std::string password, Desktop& d) -> asio::awaitable<void> {
        auto conn = co_await DialAndAuth(Clock::now() + 20s, {}, "127.0.0.1", port, password);
        // A non-zero flag asks the server to keep its other clients connected.
        const std::string shared = Bytes({1});  // ClientInit
        co_await conn->Write(shared);
        std::array<char, 24> init;
        co_await ReadFull(*conn, init);
        // The fixed part of the ServerInit: width at 0, height at 2, the pixel format from 4 with
        // its depth at 5, and at 20 the length of the name, which follows. A byte too many or too
        // few read by the handshake would shift all of these.
        d.width = vncproxy::U16(init.data());
        d.height = vncproxy::U16(init.data() + 2);
        d.depth = static_cast<unsigned char>(init[5]);
        d.name.resize(vncproxy::U32(init.data() + 20));
        co_await ReadFull(*conn, d.name);
      }(port, password, d),
      &error);
  loop.Run();
  return d;
}

TEST(DialAndAuth, PasswordThenServerInit) {
  std::string error;
  Desktop d = Open(Port("KIV_TEST_VNC_PORT"), Env("KIV_TEST_VNC_PASSWORD"), error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(d.width, 1024);
  EXPECT_EQ(d.height, 768);
  EXPECT_EQ(d.depth, 24);
  EXPECT_EQ(d.name, "kiv-test");
}

TEST(DialAndAuth, OnlyEightBytesOfThePasswordCount) {
  std::string error;
  // VNC authentication makes its key from the first eight bytes, so the suffix changes nothing,
  // provided that the configured password has at least eight.
  Open(Port("KIV_TEST_VNC_PORT"), Env("KIV_TEST_VNC_PASSWORD") + "-sur12", error);
  EXPECT_EQ(error, "");
}

TEST(DialAndAuth, WrongPassword) {
  std::string error;
  Open(Port("KIV_TEST_VNC_PORT"), "mauvais", error);
  EXPECT_EQ(error, "authentification VNC refusée : Authentication failure");
}

TEST(DialAndAuth, PasswordMissing) {
  std::string error;
  Open(Port("KIV_TEST_VNC_PORT"), "", error);
  EXPECT_EQ(error, "la cible demande un mot de passe VNC, aucun n'est enregistré");
}

TEST(DialAndAuth, NoAuthentication) {
  // A password is no error when the target asks for none.
  for (std::string password : {"", "inutile"}) {
    std::string error;
    Desktop d = Open(Port("KIV_TEST_VNC_NOAUTH_PORT"), password, error);
    EXPECT_EQ(error, "") << password;
    EXPECT_EQ(d.name, "kiv-test") << password;
  }
}

// A TCP port that was free a moment ago.
int ClosedPort(const char* host) {
  asio::io_context io;
  // Port 0 lets the system choose; the acceptor closes on return, and a connection to that port is
  // then refused unless another program takes it first.
  tcp::acceptor a(io, {asio::ip::make_address(host), 0});
  return a.local_endpoint().port();
}

// The failure of a dial, on its own loop.
std::string DialError(Clock::time_point deadline, std::stop_token stop, std::string host,
                      int port) {
  Loop loop;
  // No test expects this text, so a dial that does not fail shows up in the comparison.
  std::string error = "aucune erreur";
  loop.Spawn(
      [](Clock::time_point deadline, std::stop_token stop, std::string host,
         int port) -> asio::awaitable<void> {
        co_await DialAndAuth(deadline, stop, host, port, "pw");
      }(deadline, stop, host, port),
      &error);
  loop.Run();
  return error;
}

TEST(DialAndAuth, Unreachable) {
  int port = ClosedPort("127.0.0.1");
  EXPECT_EQ(DialError(Clock::now() + 5s, {}, "127.0.0.1", port),
            "cible injoignable (127.0.0.1:" + std::to_string(port) + ") : connexion refusée");
  // Needs an IPv6 loopback: without one the acceptor's constructor throws.
  port = ClosedPort("::1");
  EXPECT_EQ(DialError(Clock::now() + 5s, {}, "::1", port),
            "cible injoignable ([::1]:" + std::to_string(port) + ") : connexion refusée");
  // The .invalid domain is reserved and never resolves.
  EXPECT_EQ(DialError(Clock::now() + 5s, {}, "hote.invalid", 5900),
            "cible injoignable (hote.invalid:5900) : nom d'hôte inconnu");
}

TEST(DialAndAuth, DeadlineAndStopCutTheConnection) {
  const int port = Port("KIV_TEST_VNC_PORT");
  const std::string address = "cible injoignable (127.0.0.1:" + std::to_string(port) + ") : ";
  // The deadline is already past, so it wins over the connect limit and cuts a dial that would
  // otherwise reach a listening server.
  EXPECT_EQ(DialError(Clock::now() - 1s, {}, "127.0.0.1", port),
            address + "délai de connexion dépassé");
  std::stop_source stopped;
  // Requested before the dial: the stop callback runs as soon as it is registered.
  stopped.request_stop();
  EXPECT_EQ(DialError(Clock::now() + 5s, stopped.get_token(), "127.0.0.1", port),
            address + "connexion annulée");
}

TEST(DialAndAuth, StopCutsASilentServer) {
  Loop loop;
  // Accepts and never writes, so the dial connects and then waits in the handshake. The accepted
  // socket lives until the end of the test: closing it would end the wait by itself.
  tcp::acceptor silent(loop.io(), {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket accepted(loop.io());
  silent.async_accept(accepted, [](boost::system::error_code) {});
  std::stop_source stop;
  asio::steady_timer later(loop.io(), 200ms);
  later.async_wait([&](boost::system::error_code) { stop.request_stop(); });
  std::string error;
  const auto start = Clock::now();
  loop.Spawn(
      [](std::stop_token stop, int port) -> asio::awaitable<void> {
        co_await DialAndAuth(Clock::now() + 20s, stop, "127.0.0.1", port, "pw");
      }(stop.get_token(), silent.local_endpoint().port()),
      &error);
  loop.Run();
  // The handshake's own message, not the "connexion annulée" that the cut raises in the stream.
  EXPECT_EQ(error, "pas de réponse VNC de la cible (est-ce bien un serveur VNC ?)");
  // Below the 15 s of the handshake limit, so the stop ended the wait.
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace kiv::vncproxy
