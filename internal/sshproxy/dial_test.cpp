/*
 * Checks Dial and ScanHostKey from the outside, by the text or identity of the kiv::Error they
 * throw, or by its absence. The DialTest cases talk to the sshd peers described by the environment
 * and cover logging in, refused credentials, host key pinning and scanning. The plain Dial cases
 * make their own loopback listeners, so they run without those peers. Many expectations compare
 * whole messages, so rewording an error in the dialing code means changing it here too.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/sshproxy/fixture_test.h"

namespace kiv::sshproxy {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;
using testing::Within;

// Repeats the constant of dial.cpp, which sits in an unnamed namespace there and can't be reached
// from here; the two texts must change together.
constexpr const char* kRefused =
    "authentification refusée par la cible (identifiant, mot de passe ou clé incorrects)";

// No io thread is needed: Dial and ScanHostKey block the calling thread, and no shell is opened.
class DialTest : public testing::Sshd {};

TEST_F(DialTest, EveryWayToLogIn) {
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string host_key, password, key, passphrase;
  };
  // host_key holds a file name that the loop reads, while key already holds the private key's
  // text. An empty key makes Dial use the password, for the password method or
  // keyboard-interactive, whichever the server lists.
  const Case cases[] = {
      {"password", "127.0.0.1", port_, "host_ed25519_key.pub", password_, "", ""},
      {"password over IPv6", "::1", port_, "host_ed25519_key.pub", password_, "", ""},
      {"key", "127.0.0.1", port_, "host_ed25519_key.pub", "", File("client_ed25519"), ""},
      // An RSA host key pinned: the server signs with rsa-sha2-*.
      {"protected RSA key", "127.0.0.1", port_, "host_rsa_key.pub", "", File("client_rsa"),
       passphrase_},
      // The key alone is offered: a wrong stored password does not matter.
      {"key before password", "127.0.0.1", port_, "host_ed25519_key.pub", "faux",
       File("client_ed25519"), ""},
      {"keyboard-interactive", "127.0.0.1", kbd_port_, "kbd_ed25519_key.pub", password_, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] {
                Client client = Dial(Within(15s), c.host, c.port, File(c.host_key), user_,
                                     c.password, c.key, c.passphrase);
                // The destructor closes again, which does nothing the second time.
                client.Close();
              }),
              "");
  }
}

TEST_F(DialTest, RefusedCredentials) {
  testing::TempDir tmp;
  // An empty passphrase lets the key parse, so the refusal comes from the server and not from
  // reading the key.
  auto stranger = tmp.NewKey("stranger", "-t ed25519 -N ''");
  struct Case {
    const char* name;
    int port;
    std::string host_key, password, key;
  };
  const Case cases[] = {
      {"wrong password", port_, "host_ed25519_key.pub", "mauvais", ""},
      {"wrong keyboard-interactive answer", kbd_port_, "kbd_ed25519_key.pub", "mauvais", ""},
      // The password is right but never offered alongside a key.
      {"unknown key", port_, "host_ed25519_key.pub", password_, stranger.priv},
      {"key where only keyboard-interactive is allowed", kbd_port_, "kbd_ed25519_key.pub", "",
       File("client_ed25519")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] {
                Dial(Within(15s), "127.0.0.1", c.port, File(c.host_key), user_, c.password, c.key,
                     "");
              }),
              kRefused);
  }
  // With neither password nor key, Dial gives up before opening a socket, but only after parsing
  // the host key, which must therefore be valid here.
  EXPECT_EQ(ErrorOf([&] {
              Dial(Within(15s), "127.0.0.1", port_, File("host_ed25519_key.pub"), user_, "", "",
                   "");
            }),
            "aucun identifiant enregistré pour cette cible");
  // The protected key is parsed before connecting too, so the missing passphrase is reported as
  // such and not as refused credentials.
  EXPECT_EQ(ErrorOf([&] {
              Dial(Within(15s), "127.0.0.1", port_, File("host_ed25519_key.pub"), user_, "",
                   File("client_rsa"), "");
            }),
            "la clé privée est protégée : renseigner sa phrase de passe");
}

TEST_F(DialTest, HostKeyPinning) {
  testing::TempDir tmp;
  auto other = tmp.NewKey("other", "-t ed25519 -N ''");
  auto dial = [&](const std::string& host_key, int port) {
    return ErrorOf([&] {
      Dial(Within(15s), "127.0.0.1", port, host_key, user_, password_, "", "");
    });
  };

  // Caught by hand because ErrorOf keeps only the message, while kiv::Is needs the error itself.
  try {
    Dial(Within(15s), "127.0.0.1", port_, other.pub, user_, password_, "", "");
    ADD_FAILURE() << "a changed host key was accepted";
  } catch (const kiv::Error& e) {
    EXPECT_TRUE(kiv::Is(e, ErrHostKeyMismatch));
    EXPECT_STREQ(e.what(),
                 "la clé d'hôte du serveur ne correspond pas à celle enregistrée : connexion "
                 "refusée (possible interception)");
  }
  // Trimmed to nothing, the key counts as absent, not as malformed.
  try {
    Dial(Within(15s), "127.0.0.1", port_, " \n\t", user_, password_, "", "");
    ADD_FAILURE() << "a blank host key was accepted";
  } catch (const kiv::Error& e) {
    EXPECT_TRUE(kiv::Is(e, ErrNoHostKey));
  }
  EXPECT_EQ(dial("ssh-ed25519 pas-une-clé", port_),
            "clé d'hôte invalide (format attendu : « ssh-ed25519 AAAA… »)");
  // Blanks and a trailing newline around the stored key are fine.
  EXPECT_EQ(dial("  " + testing::TwoFields(File("host_ed25519_key.pub")) + " \n", port_), "");

  // A server without a key of the pinned type fails the handshake; that is no
  // mismatch.
  try {
    // Dial offers only the algorithms of the pinned key's type, so the key exchange fails before
    // there is a key to compare. What follows the prefix is libssh's own text, hence a check of
    // the start alone: rfind(prefix, 0) gives 0 only when the message begins with it.
    Dial(Within(15s), "127.0.0.1", kbd_port_, File("host_rsa_key.pub"), user_, password_, "",
         "");
    ADD_FAILURE() << "a server without RSA host key was accepted";
  } catch (const kiv::Error& e) {
    EXPECT_FALSE(kiv::Is(e, ErrHostKeyMismatch));
    EXPECT_EQ(std::string(e.what()).rfind("connexion SSH : ", 0), 0u) << e.what();
  }
}

TEST_F(DialTest, ScanShowsTheServersKey) {
  // A scan restricts no algorithms, so libssh's own preference picks among this server's ed25519
  // and RSA keys.
  ScannedKey scanned = ScanHostKey(Within(15s), "127.0.0.1", port_);
  EXPECT_EQ(scanned.key, testing::TwoFields(File("host_ed25519_key.pub")));
  EXPECT_EQ(scanned.fingerprint, testing::KeygenFingerprint(dir_ + "/host_ed25519_key.pub"));
  // The fingerprint computed from the stored text must agree with the one taken from the key
  // during the scan.
  EXPECT_EQ(Fingerprint(scanned.key), scanned.fingerprint);

  ScannedKey v6 = ScanHostKey(Within(15s), "::1", kbd_port_);
  EXPECT_EQ(v6.key, testing::TwoFields(File("kbd_ed25519_key.pub")));
}

TEST(Dial, UnreachableTargets) {
  testing::TempDir tmp;
  auto key = tmp.NewKey("host", "-t ed25519 -N ''");
  int port = testing::ClosedPort();
  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // An IPv6 host is bracketed to keep its colons apart from the port's: port 40000 gives
    // [::1]:40000.
    std::string where = host == "::1" ? "[::1]:" + std::to_string(port)
                                      : host + ":" + std::to_string(port);
    EXPECT_EQ(ErrorOf([&] { Dial(Within(5s), host, port, key.pub, "u", "p", "", ""); }),
              "cible injoignable (" + where + ") : connexion refusée");
    EXPECT_EQ(ErrorOf([&] { ScanHostKey(Within(5s), host, port); }),
              "cible injoignable (" + where + ") : connexion refusée");
  }
}

// A server that accepts and then says nothing holds neither a dial nor a scan
// beyond their deadline, and a stop ends them at once.
TEST(Dial, SilentServerIsBoundedByTheContext) {
  testing::TempDir tmp;
  auto key = tmp.NewKey("host", "-t ed25519 -N ''");
  testing::SilentServer silent;
  // The TCP connection succeeds, so the time runs out in the SSH handshake. Either libssh's
  // time-out or the guard's cut may come first; both lead to this message.
  EXPECT_EQ(ErrorOf([&] {
              Dial(Within(1500ms), "127.0.0.1", silent.port(), key.pub, "u", "p", "", "");
            }),
            "connexion SSH : délai dépassé, la cible ne répond pas");
  // A scan has one message for every failure after the TCP connection, time-out included.
  EXPECT_EQ(ErrorOf([&] { ScanHostKey(Within(1500ms), "127.0.0.1", silent.port()); }),
            "impossible de lire la clé d'hôte de 127.0.0.1:" + std::to_string(silent.port()) +
                " (est-ce bien un serveur SSH ?)");

  std::stop_source stop;
  // Stopping after 300 ms, far ahead of the 60 s deadline, shows that the stop alone ended the
  // dial. The thread is declared after stop, so it is joined before stop goes away.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  EXPECT_EQ(ErrorOf([&] {
              Dial(Within(60s, stop.get_token()), "127.0.0.1", silent.port(), key.pub, "u", "p",
                   "", "");
            }),
            "connexion SSH : connexion annulée");
}

TEST(Dial, ScanOfSomethingElse) {
  testing::SilentServer server;
  // Declared after server, so it is joined before the listening socket is closed.
  std::jthread talker([&] {
    int c = accept(server.fd(), nullptr, nullptr);
    // The reply goes out without its terminating NUL, hence the - 1.
    const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    (void)!write(c, reply, sizeof reply - 1);
    close(c);
  });
  EXPECT_EQ(ErrorOf([&] { ScanHostKey(Within(5s), "127.0.0.1", server.port()); }),
            "impossible de lire la clé d'hôte de 127.0.0.1:" + std::to_string(server.port()) +
                " (est-ce bien un serveur SSH ?)");
}

}  // namespace
}  // namespace kiv::sshproxy
