// kiv-rdp run as the server runs it (only PATH in its environment), against
// the RDP test peer (scripts/peers/rdp) and small fake servers for what a
// real server does not show.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/tests/spawn.h"

namespace {

using namespace kiv_rdp_test;
using Clock = std::chrono::steady_clock;

// What one finished run left behind. The code stays -1 until the process has been reaped, and
// elapsed covers the whole life of the process, from just before the spawn until after the wait,
// so the timeout tests can set a lower bound on it.
struct Outcome {
  std::string out;
  std::string err;
  int code = -1;
  Clock::duration elapsed{};
};

// Runs kiv-rdp with args, input on its standard input (then closed), and the
// server's environment for its children.
Outcome kiv_rdp(std::vector<std::string> args, const std::string& input = "") {
  Outcome run;
  Clock::time_point start = Clock::now();
  Child child = spawn_kiv_rdp(std::move(args));
  (void)!write(child.in, input.data(), input.size());
  // The close gives kiv-rdp end of input right behind what was written. The tests rely on it: a
  // bridge that gets as far as the RFB opening finds no viewer there and exits.
  close(child.in);
  // Both pipes are watched together: draining one to its end first could leave the child blocked
  // on the other once that pipe is full.
  std::array<pollfd, 2> fds{{{child.out, POLLIN, 0}, {child.err, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    // There is no time limit here, so a run lasts as long as kiv-rdp keeps its outputs open. A
    // poll cut short by a signal is simply tried again.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event counts, not just POLLIN: a hang-up with nothing left to read must still reach
      // the read below, whose 0 closes the entry.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the entry can stay in the array and the indexes keep
        // matching those of sinks.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Waited for only once both outputs have ended, so the text is complete and the child cannot be
  // stuck writing while the test waits.
  waitpid(child.pid, &status, 0);
  run.elapsed = Clock::now() - start;
  // A death by signal is given as a shell gives it, 128 plus the signal number: SIGKILL (9)
  // becomes 137, which no test here takes for a normal exit code.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Quotes the text and escapes just the double quote and the backslash, so a"b becomes "a\"b".
// Other bytes pass unchanged: control characters, which JSON wants escaped, must not be given.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds the single line that the bridge reads, newline included. The size is fixed at 1280 by
// 720; DesktopSizeAskedFor replaces those digits in the finished text, so the two have to change
// together.
std::string params(const std::string& host, int port, const std::string& user,
                   const std::string& password, const std::string& fingerprint) {
  return "{\"host\":" + json_string(host) + ",\"port\":" + std::to_string(port) +
         ",\"username\":" + json_string(user) + ",\"password\":" + json_string(password) +
         ",\"width\":1280,\"height\":720,\"fingerprint\":" + json_string(fingerprint) + "}\n";
}

// The message goes in without escaping and must already be valid inside a JSON string. The newline
// is part of the result because most tests compare it with the whole of standard error, which also
// proves that nothing else was written there.
std::string error_line(const std::string& kind, const std::string& message) {
  return "{\"status\":\"error\",\"kind\":\"" + kind + "\",\"message\":\"" + message + "\"}\n";
}

// The first line of standard error: the status line.
std::string status_of(const Outcome& run) { return run.err.substr(0, run.err.find('\n') + 1); }

const std::string kUsage =
    "usage : kiv-rdp bridge   (paramètres JSON sur l'entrée standard)\n"
    "        kiv-rdp probe <hôte> <port>\n";

// Runs the command through the shell, so redirections work, and returns its standard output. The
// exit status is dropped: a command that fails shows only through output that is empty or has the
// wrong form.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  return out;
}

// A port where nothing listens.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // tells which. As listen is not called and the socket is closed before returning, a connection
  // to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

TEST(CommandLine, Usage) {
  // The vector type is spelled out because a range-for cannot deduce a type from nested braces.
  // The cases are no argument, a probe with one argument too few, one too many, an unknown
  // command, and a known one in the wrong case.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"probe", "h"}, {"probe", "h", "3389", "x"}, {"other"}, {"Bridge"}}) {
    Outcome run = kiv_rdp(args);
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.code, 2);
  }
}

TEST(ParameterLine, Refused) {
  struct Case {
    std::string input;
    std::string message;
  };
  for (const Case& c : {
           Case{"", "paramètres invalides : EOF while parsing a value at line 1 column 0"},
           Case{"{\"host\":\"\xff\"}\n", "paramètres absents"},
           Case{"{}\n", "paramètres invalides : missing field `host` at line 2 column 0"},
       }) {
    // Further arguments after "bridge" are ignored.
    Outcome run = kiv_rdp({"bridge", "extra"}, c.input);
    EXPECT_EQ(run.err, error_line("protocol", c.message));
    EXPECT_EQ(run.out, "");
    // Unusable parameters exit with 2, like a usage error. Failures met later, while dealing with
    // the target, exit with 1.
    EXPECT_EQ(run.code, 2);
  }
}

TEST(Bridge, RefusedPort) {
  int port = closed_port();
  // The connection fails before any certificate or login is exchanged, so the pin and the
  // credentials have no influence on the result.
  Outcome run = kiv_rdp({"bridge"}, params("127.0.0.1", port, "u", "p", "AA"));
  EXPECT_EQ(run.err, error_line("network", "cible injoignable (127.0.0.1:" + std::to_string(port) +
                                               ") : connexion refusée"));
  EXPECT_EQ(run.code, 1);
}

TEST(Probe, UnknownHost) {
  // The top-level domain .invalid is reserved and never resolves, so the test depends on no real
  // host.
  Outcome run = kiv_rdp({"probe", "nowhere.invalid", "3389"});
  // Without a resolver at hand the name cannot be looked up now.
  const std::string prefix =
      R"({"status":"error","kind":"network","message":"cible injoignable (nowhere.invalid:3389) : )";
  EXPECT_TRUE(run.err == prefix + "nom d'hôte inconnu\"}\n" ||
              run.err == prefix + "résolution du nom impossible pour l'instant\"}\n")
      << run.err;
  EXPECT_EQ(run.code, 1);
}

// The test peer, from the environment that scripts/test sets.
class Peer : public ::testing::Test {
 protected:
  // Checks every variable before using one, since building a std::string from a null pointer is
  // undefined. A failed ASSERT in SetUp also keeps the test body from running, so the tests can
  // count on the fields being filled.
  void SetUp() override {
    for (const char* name : {"KIV_TEST_RDP_PORT", "KIV_TEST_RDP_TLS_PORT", "KIV_TEST_RDP_USER",
                             "KIV_TEST_RDP_PASSWORD", "KIV_TEST_RDP_CERT",
                             "KIV_TEST_RDP_XRDP_PORT", "KIV_TEST_RDP_XRDP_CERT"}) {
      ASSERT_NE(std::getenv(name), nullptr) << name << " manque : lancer scripts/peers/rdp";
    }
    port_ = std::atoi(std::getenv("KIV_TEST_RDP_PORT"));
    tls_port_ = std::atoi(std::getenv("KIV_TEST_RDP_TLS_PORT"));
    xrdp_port_ = std::atoi(std::getenv("KIV_TEST_RDP_XRDP_PORT"));
    user_ = std::getenv("KIV_TEST_RDP_USER");
    password_ = std::getenv("KIV_TEST_RDP_PASSWORD");
    fingerprint_ = openssl_fingerprint(std::getenv("KIV_TEST_RDP_CERT"));
    xrdp_fingerprint_ = openssl_fingerprint(std::getenv("KIV_TEST_RDP_XRDP_CERT"));
  }

  // OpenSSL's own rendering: "sha256 Fingerprint=AB:CD:..." .
  static std::string openssl_fingerprint(const std::string& pem) {
    std::string line = capture("openssl x509 -noout -fingerprint -sha256 -in " + pem);
    // A SHA-256 fingerprint is 32 bytes: 64 hexadecimal digits and 31 colons make 95 characters,
    // and cutting there drops the newline. Without an equals sign, find gives npos, and adding 1
    // wraps to 0: the cut then starts at the beginning, and empty output fails the size check
    // below.
    std::string fp = line.substr(line.find('=') + 1, 95);
    EXPECT_EQ(fp.size(), 95u) << line;
    return fp;
  }

  int port_ = 0;
  int tls_port_ = 0;
  int xrdp_port_ = 0;
  std::string user_;
  std::string password_;
  // The certificate shown on both port_ and tls_port_; xrdp_port_ has its own, kept in the next
  // field. A pin has to be paired with the right port.
  std::string fingerprint_;
  std::string xrdp_fingerprint_;
};

TEST_F(Peer, ProbeReadsTheCertificate) {
  for (int port : {port_, tls_port_}) {
    Outcome run = kiv_rdp({"probe", "127.0.0.1", std::to_string(port)});
    EXPECT_EQ(run.err, "{\"status\":\"fingerprint\",\"fingerprint\":\"" + fingerprint_ + "\"}\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.code, 0);
  }
  // A plus sign before the number is accepted, and the target may be given by name.
  Outcome plus = kiv_rdp({"probe", "localhost", "+" + std::to_string(port_)});
  EXPECT_EQ(plus.err, "{\"status\":\"fingerprint\",\"fingerprint\":\"" + fingerprint_ + "\"}\n");
  Outcome xrdp = kiv_rdp({"probe", "127.0.0.1", std::to_string(xrdp_port_)});
  EXPECT_EQ(xrdp.err,
            "{\"status\":\"fingerprint\",\"fingerprint\":\"" + xrdp_fingerprint_ + "\"}\n");
}

TEST_F(Peer, ProbePortThatDoesNotParse) {
  // 70000 is above 65535, the highest TCP port, and "abc" is no number. Neither is reported as a
  // usage error.
  for (const char* port : {"70000", "abc"}) {
    Outcome run = kiv_rdp({"probe", "127.0.0.1", port});
    // 3389 instead; nothing answers there on the test machines.
    EXPECT_NE(run.err.find("(127.0.0.1:3389)"), std::string::npos) << run.err;
    EXPECT_EQ(run.code, 1);
  }
}

TEST_F(Peer, HostNameTlsCannotName) {
  // "127.1" resolves to 127.0.0.1 but is neither a DNS name nor an address literal.
  Outcome run = kiv_rdp({"probe", "127.1", std::to_string(port_)});
  // The peer on this port is up, so the failure is not one of reaching it: the kind is protocol
  // and not network.
  EXPECT_EQ(run.err, error_line("protocol", "nom d'hôte invalide"));
  EXPECT_EQ(run.code, 1);
}

TEST_F(Peer, BridgeReady) {
  // The same pin in the other accepted spelling, lower case without colons: "AB:CD" becomes
  // "abcd", 64 digits in all.
  std::string lower;
  for (char c : fingerprint_) {
    if (c != ':') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  struct Case {
    int port;
    std::string host;
    std::string pin;
  };
  // Between them the cases cover both spellings of the pin, a target given by address and by name,
  // and both ports of the peer.
  for (const Case& c : {Case{port_, "127.0.0.1", fingerprint_}, Case{port_, "localhost", lower},
                        Case{tls_port_, "127.0.0.1", fingerprint_}}) {
    Outcome run = kiv_rdp({"bridge"}, params(c.host, c.port, user_, password_, c.pin));
    // The server's screen is 1024×768 whatever size is asked. Input ends
    // right after the parameter line: the RFB opening ends the run quietly.
    EXPECT_EQ(run.err, "{\"status\":\"ready\",\"width\":1024,\"height\":768}\n")
        << c.port << " " << c.pin;
    // Standard output carries the RFB stream alone, here the 12-byte version message with which an
    // RFB server speaks first. The status goes to standard error so that it cannot mix with it.
    EXPECT_EQ(run.out, "RFB 003.008\n");
    EXPECT_EQ(run.code, 0);
  }
}

// xrdp takes the size asked for, once brought within the bridge's limits.
TEST_F(Peer, DesktopSizeAskedFor) {
  struct Case {
    int width, height;
    std::string ready;
  };
  // Widths are lowered to a multiple of 4 while heights may stay odd: 1283 gives 1280 and 1919
  // gives 1916, but 721 and 1079 are kept. Below the minimum the size is raised to 640 by 480,
  // above the maximum it is lowered to 3840 by 2160.
  for (const Case& c : {Case{1283, 721, "1280,\"height\":721"}, Case{100, 100, "640,\"height\":480"},
                        Case{5000, 3000, "3840,\"height\":2160"},
                        Case{1919, 1079, "1916,\"height\":1079"}}) {
    std::string line = params("127.0.0.1", xrdp_port_, user_, password_, xrdp_fingerprint_);
    // The first match is replaced, so the fields that come earlier in the line (port, user name,
    // password) must not contain these digits. None of the new widths contains "720", so the next
    // search still finds the height.
    line.replace(line.find("1280"), 4, std::to_string(c.width));
    line.replace(line.find("720"), 3, std::to_string(c.height));
    Outcome run = kiv_rdp({"bridge"}, line);
    EXPECT_EQ(status_of(run), "{\"status\":\"ready\",\"width\":" + c.ready + "}\n");
  }
}

TEST_F(Peer, WrongPassword) {
  // A known and an unknown user name must give the same answer. The pin is the right one, so that
  // the run gets past the certificate check to the login.
  for (const std::string& user : {user_, std::string("nobody")}) {
    Outcome run = kiv_rdp({"bridge"}, params("127.0.0.1", port_, user, "wrong", fingerprint_));
    EXPECT_EQ(run.err, error_line("auth",
                                  "authentification refusée par la cible (identifiant, mot de "
                                  "passe ou domaine incorrect)"));
    EXPECT_EQ(run.code, 1);
  }
}

TEST_F(Peer, WrongPin) {
  // One pin of the right length that matches nothing, and an empty one, which is refused as well
  // and does not turn the check off. The message quotes the fingerprint that the target presented.
  for (const std::string& pin : {std::string(95, 'A'), std::string()}) {
    Outcome run = kiv_rdp({"bridge"}, params("127.0.0.1", port_, user_, password_, pin));
    EXPECT_EQ(run.err,
              error_line("cert",
                         "le certificat RDP de la cible ne correspond pas à celui enregistré : "
                         "connexion refusée (possible interception). Empreinte présentée : " +
                             fingerprint_));
    EXPECT_EQ(run.code, 1);
  }
}

// One of fake_rdp.py's servers, for the life of a test.
class Fake {
 public:
  // Starts the script with its standard output on a pipe and returns once it has printed its port,
  // so a test can connect straight away. Modes that get as far as TLS first need a certificate,
  // made here and passed as two more arguments.
  explicit Fake(const std::string& mode) {
    std::vector<std::string> args{"/usr/bin/env", "python3", FAKE_RDP_SCRIPT, mode};
    // rfind with position 0 is a prefix test: it matches "tls10" and "tls-silent", while
    // "nla-drop" has to be named. In the other modes dir_ and the fingerprint stay empty.
    if (mode.rfind("tls", 0) == 0 || mode == "nla-drop") {
      // The process id and the mode in the name keep test processes that run at the same time out
      // of each other's files.
      dir_ = std::filesystem::temp_directory_path() / ("kiv-rdp-fake-" + std::to_string(getpid()) +
                                                       "-" + mode);
      std::filesystem::create_directories(dir_);
      std::string cert = (dir_ / "cert.pem").string();
      std::string key = (dir_ / "key.pem").string();
      // The key is written without a passphrase (-nodes), so that loading it asks for nothing.
      capture("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
              "-subj /CN=fake -keyout " + key + " -out " + cert + " 2>/dev/null");
      std::string line = capture("openssl x509 -noout -fingerprint -sha256 -in " + cert);
      fingerprint_ = line.substr(line.find('=') + 1, 95);
      args.push_back(cert);
      args.push_back(key);
    }
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 does not inherit O_CLOEXEC, so the script keeps its standard output
    // while both original ends close when it starts.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    EXPECT_EQ(posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, pointers(args).data(),
                          environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // As long as the test held this write end, the read loop in connections() would never see the
    // end of the stream.
    close(out[1]);
    out_ = out[0];
    std::string text;
    // One byte at a time, so that reading stops exactly behind the port line and later lines stay
    // in the pipe for connections(). If the script ends without printing a port, text is empty,
    // atoi gives 0 and the check below fails.
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') text += c;
    port_ = std::atoi(text.c_str());
    EXPECT_GT(port_, 0) << "fake_rdp.py " << mode;
  }
  ~Fake() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }
  // The connections accepted so far, once the fake has reported them.
  int connections() {
    // The fake is stopped first, so that its output has an end; what it wrote stays readable in
    // the pipe. Each line after the port line counts as one connection. The fake accepts nothing
    // more after this, so the call comes last in a test.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
  std::string fingerprint_;
};

// FreeRDP would try again on a new connection after a broken one; an attempt
// is one connection, whatever the target does with it.
TEST(Fakes, OneConnectionPerAttempt) {
  Fake fake("closing");
  Outcome bridge = kiv_rdp({"bridge"}, params("127.0.0.1", fake.port(), "u", "p", "AA"));
  // rfind at position 0 again tests for a prefix: the kind and the stage are fixed, the cause that
  // follows is left open.
  EXPECT_EQ(status_of(bridge).rfind(
                R"({"status":"error","kind":"protocol","message":"négociation RDP : )", 0),
            0u)
      << bridge.err;
  EXPECT_EQ(bridge.code, 1);
  EXPECT_EQ(fake.connections(), 1);
}

// The first CredSSP message holds no credential: a target that drops the
// connection then has refused no password.
TEST(Fakes, CredSspDroppedBeforeTheCredentials) {
  Fake fake("nla-drop");
  Outcome bridge =
      kiv_rdp({"bridge"}, params("127.0.0.1", fake.port(), "u", "p", fake.fingerprint()));
  // The kind must be protocol and not auth. The pin passed above is the fake's own, so the run
  // gets past the certificate check and fails at the opening of the session.
  EXPECT_EQ(status_of(bridge).rfind(
                R"({"status":"error","kind":"protocol","message":"ouverture de session RDP : )", 0),
            0u)
      << bridge.err;
  EXPECT_EQ(bridge.code, 1);
  EXPECT_EQ(fake.connections(), 1);
}

TEST(Fakes, SilentTarget) {
  Fake fake("silent");
  Outcome bridge = kiv_rdp({"bridge"}, params("127.0.0.1", fake.port(), "u", "p", "AA"));
  EXPECT_EQ(bridge.err, error_line("network", "pas de réponse RDP de la cible"));
  EXPECT_EQ(bridge.code, 1);
  // Shows that the bridge really waited for the target before giving up. There is no upper bound,
  // so a slow machine does not fail the test.
  EXPECT_GE(bridge.elapsed, std::chrono::seconds(15));
  // The same fake takes a second connection. The probe reports the same kind as the bridge but
  // words its message differently.
  Outcome probe = kiv_rdp({"probe", "127.0.0.1", std::to_string(fake.port())});
  EXPECT_EQ(probe.err, error_line("network", "pas de réponse RDP (est-ce bien un serveur RDP ?)"));
  EXPECT_EQ(probe.code, 1);
}

// Part of an answer, then silence: the target does not answer in RDP.
TEST(Fakes, AnswerCutShort) {
  Fake fake("partial");
  Outcome bridge = kiv_rdp({"bridge"}, params("127.0.0.1", fake.port(), "u", "p", "AA"));
  EXPECT_EQ(bridge.err, error_line("network", "pas de réponse RDP de la cible"));
  EXPECT_EQ(bridge.code, 1);
  Outcome probe = kiv_rdp({"probe", "127.0.0.1", std::to_string(fake.port())});
  EXPECT_EQ(probe.err, error_line("network", "pas de réponse RDP (est-ce bien un serveur RDP ?)"));
  EXPECT_EQ(probe.code, 1);
}

TEST(Fakes, NegotiationRefused) {
  Fake fake("rdp-only");
  Outcome probe = kiv_rdp({"probe", "127.0.0.1", std::to_string(fake.port())});
  EXPECT_EQ(status_of(probe).rfind(
                R"({"status":"error","kind":"protocol","message":"négociation RDP : )", 0),
            0u)
      << probe.err;
  EXPECT_EQ(probe.code, 1);
}

TEST(Fakes, TlsHandshakeNeverAnswered) {
  Fake fake("nego-silent");
  Outcome bridge = kiv_rdp({"bridge"}, params("127.0.0.1", fake.port(), "u", "p", "AA"));
  // This target answers the negotiation and then goes quiet, so the message names the TLS
  // handshake, unlike the one for a target silent from the start. No certificate arrives, so the
  // pin is not reached.
  EXPECT_EQ(bridge.err, error_line("network", "délai dépassé pendant la poignée de main TLS"));
  EXPECT_EQ(bridge.code, 1);
}

TEST(Fakes, OldTls) {
  Fake fake("tls10");
  Outcome probe = kiv_rdp({"probe", "127.0.0.1", std::to_string(fake.port())});
  // The certificate made for this mode is never reported: the handshake itself fails, which is a
  // protocol error and not a network one.
  EXPECT_EQ(probe.err.rfind(R"({"status":"error","kind":"protocol","message":"échec TLS : )", 0), 0u)
      << probe.err;
  EXPECT_EQ(probe.code, 1);
}

TEST(Fakes, SessionOpeningNeverAnswered) {
  Fake fake("tls-silent");
  // Any certificate is read by the probe, a self-signed one included.
  Outcome probe = kiv_rdp({"probe", "127.0.0.1", std::to_string(fake.port())});
  EXPECT_EQ(probe.err,
            "{\"status\":\"fingerprint\",\"fingerprint\":\"" + fake.fingerprint() + "\"}\n");
  // The bridge needs the fake's real fingerprint here: with another pin it would stop at the
  // certificate and never reach the wait being tested.
  Outcome bridge =
      kiv_rdp({"bridge"}, params("127.0.0.1", fake.port(), "u", "p", fake.fingerprint()));
  EXPECT_EQ(bridge.err, error_line("network", "délai dépassé pendant l'ouverture de session RDP"));
  EXPECT_EQ(bridge.code, 1);
  // Opening the session is given at least 30 seconds, twice the lower bound checked for the first
  // RDP answer in SilentTarget.
  EXPECT_GE(bridge.elapsed, std::chrono::seconds(30));
}

}  // namespace
