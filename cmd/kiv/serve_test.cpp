/*
 * Exercises the TLS choice and the recording purge inside the test process, and the full serve
 * sequence in a child process, since that sequence ends on a signal and is judged by its exit
 * status and standard error. For the in-process tests, LogCapture gathers the log lines and
 * PurgeTest lays out rows and files of chosen ages. A process test prepares its database, takes a
 * port from FreePort, starts a ServeProcess, and polls with GetWhenUp until it answers. It then
 * sends SIGTERM and calls Wait before reading the log, so that the closing messages are in it.
 */
#include "cmd/kiv/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/kiv/kiv_process_test_util.h"
#include "internal/api/testing.h"
#include "internal/auth/auth.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/store/testdb.h"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::testing::TestDB;

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink captures this, so the object must stay at the same address until the destructor
    // removes the sink. The lock lets a thread log while the test reads text().
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::string text() {
    // Returns a copy taken under the lock, so the caller can search it while further lines arrive.
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::string TempDir() {
  // mkdtemp replaces the X characters in place, so the template must be a writable array. The
  // returned pointer refers to that local array, and converting it to std::string copies the name
  // before the array goes away. The caller removes the directory.
  char tmpl[] = "/tmp/kiv-serve-XXXXXX";
  return mkdtemp(tmpl);
}

TEST(PrepareTLS, PlainHTTPOnlyWhereItIsAllowed) {
  struct Case {
    std::string listen;
    bool trust_proxy, allow_plain, plain;
  };
  const Case cases[] = {
      {":8080", false, false, false},          {"0.0.0.0:8080", false, false, false},
      {"127.0.0.1:8080", false, false, true},  {"[::1]:8080", false, false, true},
      {"localhost:8080", false, false, true},  {":8080", true, false, true},
      {"0.0.0.0:8080", false, true, true},
  };
  for (const Case& c : cases) {
    for (bool secure : {false, true}) {
      config::Config cfg;
      cfg.ListenAddr = c.listen;
      cfg.TrustProxy = c.trust_proxy;
      cfg.AllowPlainHTTP = c.allow_plain;
      cfg.CookieSecure = secure;
      if (c.plain) {
        EXPECT_EQ(prepareTLS(cfg), nullptr) << c.listen;
        EXPECT_EQ(cfg.CookieSecure, secure) << c.listen;  // as configured
      } else {
        try {
          prepareTLS(cfg);
          // Reached only when prepareTLS returned instead of throwing. ADD_FAILURE records the
          // failure and lets the remaining cases run.
          ADD_FAILURE() << c.listen;
        } catch (const Error& e) {
          EXPECT_EQ(std::string(e.what()),
                    "refus d'écouter en HTTP en clair sur " + c.listen +
                        " : activer KIV_TLS_SELF_SIGNED=true (ou KIV_TLS_CERT/KIV_TLS_KEY), ou "
                        "écouter sur 127.0.0.1 derrière un reverse proxy");
        }
      }
    }
  }
}

TEST(PrepareTLS, SelfSignedCertificateForcesSecureCookies) {
  std::string dir = TempDir();
  config::Config cfg;
  cfg.ListenAddr = ":8443";
  cfg.TLSSelfSigned = true;
  cfg.CookieSecure = false;
  cfg.DataDir = dir;
  LogCapture logs;
  EXPECT_NE(prepareTLS(cfg), nullptr);
  EXPECT_TRUE(cfg.CookieSecure);
  // Taken before the second capture is installed, so it holds the messages of the first call
  // alone: the pair created, its fingerprint, and its names. The comma after localhost in the
  // names check requires at least one more name to follow.
  std::string text = logs.text();
  EXPECT_NE(text.find("msg=\"certificat auto-signé créé\" chemin=" + dir + "/tls/kiv.crt"), std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"certificat HTTPS\" empreinte_sha256="), std::string::npos) << text;
  EXPECT_NE(text.find(" noms=localhost,"), std::string::npos) << text;
  EXPECT_EQ(text.find("expire bientôt"), std::string::npos) << text;

  // The copy keeps the same DataDir, so the second call finds the pair written by the first. The
  // new capture takes over the sink, and its text therefore shows whether that call created
  // anything.
  config::Config again = cfg;
  LogCapture second;
  prepareTLS(again);
  EXPECT_EQ(second.text().find("créé"), std::string::npos);  // the pair is kept
  fs::remove_all(dir);
}

// Provides a database with one user and one target, and a directory for the recordings. db_ is
// declared first because the constructor body already uses it through st(), and members are built
// in declaration order.
class PurgeTest : public ::testing::Test {
 protected:
  PurgeTest() : dir_(TempDir()) {
    user_ = st().CreateUser("alice", "$argon2id$v=19$m=65536,t=3,p=2$c2FsdA$a2V5", false);
    target_.Name = "serveur";
    target_.Protocol = "ssh";
    target_.Host = "127.0.0.1";
    target_.Port = 22;
    target_.Username = "root";
    target_.AuthMethod = "password";
    st().SaveTarget(target_);
  }
  ~PurgeTest() override { fs::remove_all(dir_); }

  store::Store& st() { return db_.store(); }

  // An access session started that long ago, with a recording file (written
  // unless absent), ended unless running.
  int64_t Session(std::chrono::minutes age, bool ended, bool file = true) {
    // StartAccessSession is given no start time, so the row is aged afterwards with SQL. An age of
    // 3 days and 1 minute becomes an interval of 4321 minutes before the database's now(). With
    // file set to false the row still names a path, but nothing exists there.
    int64_t id = st().StartAccessSession(user_, "alice", target_, "10.0.0.1");
    std::string path = dir_ + "/" + std::to_string(id) + ".cast.gz";
    if (file) std::ofstream(path) << "données";
    st().SetRecording(id, path, 7);
    if (ended) st().EndAccessSession(id, "fermée", 1, 2);
    db_.Exec("UPDATE access_sessions SET started_at = now() - interval '" + std::to_string(age.count()) +
             " minutes' WHERE id = " + std::to_string(id));
    return id;
  }
  std::string Path(int64_t id) { return dir_ + "/" + std::to_string(id) + ".cast.gz"; }
  bool Purged(int64_t id) {
    return db_.Scalar("SELECT recording_purged FROM access_sessions WHERE id = " + std::to_string(id)) == "t";
  }

  TestDB db_;
  std::string dir_;
  int64_t user_;
  store::Target target_;
};

TEST_F(PurgeTest, DeletesEndedRecordingsPastTheRetention) {
  // With a retention of 3 days, or 4320 minutes, the sessions sit on both sides of the limit: 4321
  // minutes is past it and 4260 is not. old_running has the same age as old_ended, so the only
  // thing that keeps its file is that it has not ended.
  const auto day = std::chrono::minutes(24 * 60);
  int64_t old_ended = Session(3 * day + 1min, true);
  int64_t old_running = Session(3 * day + 1min, false);
  int64_t gone = Session(4 * day, true, false);
  int64_t recent = Session(3 * day - 60min, true);
  int64_t stuck = Session(5 * day, true, false);
  // The inner folder matters: std::filesystem::remove would delete an empty directory, but fails
  // on one that has content. The session was made without a file so that this path is free for the
  // directory.
  fs::create_directories(Path(stuck) + "/plein");  // a folder that cannot be removed as a file

  config::Config cfg;
  cfg.RetentionDays = 3;
  LogCapture logs;
  purgeRecordingsPass(st(), cfg, std::chrono::system_clock::now());

  EXPECT_FALSE(fs::exists(Path(old_ended)));
  EXPECT_TRUE(Purged(old_ended));
  EXPECT_TRUE(Purged(gone));  // already gone: still marked and audited
  EXPECT_TRUE(fs::exists(Path(old_running)));
  EXPECT_FALSE(Purged(old_running));
  EXPECT_TRUE(fs::exists(Path(recent)));
  EXPECT_FALSE(Purged(recent));
  EXPECT_FALSE(Purged(stuck));  // the next pass tries again
  std::string text = logs.text();
  EXPECT_NE(text.find("msg=\"suppression d'un enregistrement\" chemin=" + Path(stuck)), std::string::npos) << text;
  // Three of the five sessions are ended and past the limit: old_ended, gone and stuck. The count
  // covers stuck as well, although its deletion failed and its row stays unmarked.
  EXPECT_NE(text.find("msg=\"enregistrements expirés supprimés\" n=3"), std::string::npos) << text;

  std::vector<int64_t> audited;
  for (const auto& e : st().ListAudit(20)) {
    // Other events may share the audit table, so they are skipped. A purge row carries no user,
    // name or address, because the service does this work itself and not on behalf of a session.
    if (e.Event != "recording.purged") continue;
    EXPECT_FALSE(e.UserID.has_value());
    EXPECT_EQ(e.Username, "");
    EXPECT_EQ(e.IP, "");
    EXPECT_EQ(e.Details["retention_days"], 3);
    audited.push_back(e.Details["session"].get<int64_t>());
  }
  // Sorting makes the comparison independent of the order in which ListAudit returns rows. The
  // expected list is ascending because old_ended was created before gone.
  std::sort(audited.begin(), audited.end());
  EXPECT_EQ(audited, (std::vector<int64_t>{old_ended, gone}));
}

// How long a start (or a stop) of kiv serve may take: a busy machine slows
// the sanitized program's start many times over.
constexpr auto kStartLimit = 180s;

// kiv serve as a process: started on a free loopback port over a fresh database.
class ServeProcess {
 public:
  ServeProcess(const std::map<std::string, std::string>& env) : log_(TempDir() + "/kiv.log") {
    // All the strings are stored before a pointer to one is taken, since growing envs could move
    // them and leave envp dangling. The child receives exactly these variables and inherits none
    // from the test, so each setting it needs must be in the map.
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = testing::KivPath();
    char* argv[] = {program.data(), const_cast<char*>("serve"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error goes to a file that Log can read at any time, even while the child runs. A
    // pipe would need a reader to keep it from filling up and blocking the child.
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServeProcess() {
    // pid_ is 0 once Wait has collected the child. Otherwise a test that stopped early has left it
    // running, so it is killed and then reaped to leave no zombie, and the log directory is
    // removed last.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(fs::path(log_).parent_path());
  }

  // The exit status, waiting at most kStartLimit.
  int Wait() {
    // Polls with WNOHANG because a plain waitpid has no time limit. A normal exit gives its own
    // status; death by a signal gives 128 plus the number, as shells do, so SIGKILL (9) reads as
    // 137. On timeout the result is -1 and pid_ is kept, which leaves the child to the destructor.
    for (auto end = std::chrono::steady_clock::now() + kStartLimit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Call it before Wait has succeeded: Wait sets pid_ to 0, and kill with 0 addresses the whole
  // process group of the caller, the test included.
  void Signal(int sig) { kill(pid_, sig); }
  std::string Log() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string log_;
  pid_t pid_ = 0;
};

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // sin_port stays 0 from the initialisation, which asks the kernel to choose a free port.
  // getsockname reads the choice back in network byte order, hence the ntohs.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The answer of the first request that connects within kStartLimit.
std::optional<http::testing::Reply> GetWhenUp(const std::string& address, const std::string& target) {
  // Until the child listens, each attempt throws and is retried after 50 ms. An empty result means
  // that the whole limit passed, and callers then show the child's log.
  for (auto end = std::chrono::steady_clock::now() + kStartLimit; std::chrono::steady_clock::now() < end;) {
    try {
      return http::testing::Do(address, {"GET", target});
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  return std::nullopt;
}

TEST(Serve, StartsServesAndStopsOnSignal) {
  TestDB db;
  int64_t user = db.store().CreateUser("bob", "$argon2id$v=19$m=65536,t=3,p=2$c2FsdA$a2V5", false);
  store::Target target;
  target.Name = "cible";
  target.Protocol = "ssh";
  target.Host = "127.0.0.1";
  target.Port = 22;
  target.Username = "root";
  target.AuthMethod = "password";
  db.store().SaveTarget(target);
  // Left open on purpose before the service starts, as if an earlier run had stopped without
  // closing it. The start must close it with the reason checked below, and report n=1 in the log.
  int64_t dangling = db.store().StartAccessSession(user, "bob", target, "10.0.0.2");

  std::string data = TempDir();
  std::string address = "127.0.0.1:" + std::to_string(FreePort());
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"KIV_DATABASE_URL", db.url()},
      {"KIV_MASTER_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="},
      {"KIV_LISTEN", address},
      {"KIV_DATA_DIR", data},
      {"KIV_COOKIE_SECURE", "false"},
  };
  ServeProcess kiv(env);
  auto health = GetWhenUp(address, "/healthz");
  ASSERT_TRUE(health.has_value()) << kiv.Log();
  EXPECT_EQ(health->body, "ok");
  auto page = http::testing::Do(address, {"GET", "/"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");

  EXPECT_EQ(db.Scalar("SELECT end_reason FROM access_sessions WHERE id = " + std::to_string(dangling)),
            "arrêt du service");

  // A second server on the same address ends with the listener's error.
  ServeProcess second(env);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Log().find("erreur : écoute sur " + address + " : Address already in use\n"),
            std::string::npos)
      << second.Log();

  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(), 0) << kiv.Log();
  std::string log = kiv.Log();
  // Each wait of the start is announced before it begins.
  size_t connecting = log.find("msg=\"connexion à la base de données en cours…\"");
  size_t migrating = log.find("msg=\"migrations de la base en cours…\"");
  size_t started = log.find("msg=\"Kiv démarré\"");
  EXPECT_LT(connecting, migrating) << log;
  EXPECT_LT(migrating, started) << log;
  // npos is the largest size_t, so a missing message sorts last. The two order checks therefore
  // fail if the first or the second message is absent, but would accept a missing third one, which
  // this line rules out.
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"sessions d'accès restées ouvertes après un arrêt, clôturées\" n=1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"Kiv démarré\" version=0.13.0 adresse=" + address +
                     " https=false cookie_secure=false"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"arrêt en cours…\""), std::string::npos) << log;

  // Without TLS, an address that is not loopback is refused.
  env["KIV_LISTEN"] = ":" + std::to_string(FreePort());
  ServeProcess refused(env);
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Log().find("erreur : refus d'écouter en HTTP en clair sur " + env["KIV_LISTEN"]),
            std::string::npos)
      << refused.Log();
  fs::remove_all(data);
}

// A stop while a host-key scan waits on a silent server: the scan outlives
// the grace, and the stop still ends with its own status and message.
TEST(Serve, StopWithAScanInFlightEndsWithTheStopStatus) {
  TestDB db;
  int64_t admin = db.store().CreateUser("root", "$argon2id$v=19$m=65536,t=3,p=2$c2FsdA$a2V5", true);
  // The database receives the hash of the token, while the cookie sent below carries the token
  // itself. The account is an administrator with a full session because the scan is under
  // /api/admin.
  db.store().CreateSession(auth::HashToken("jeton-root"), admin, auth::kStageFull,
                           std::chrono::system_clock::now() + 1h, "127.0.0.1", "test");
  // Accepted by the kernel, never answered.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes handshakes for a listening socket even if accept is not called. The scan
  // therefore connects, then waits for a greeting that does not come.
  ASSERT_EQ(listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);

  std::string data = TempDir();
  std::string address = "127.0.0.1:" + std::to_string(FreePort());
  ServeProcess kiv({{"PATH", "/usr/bin:/bin"},
                    {"KIV_DATABASE_URL", db.url()},
                    {"KIV_MASTER_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="},
                    {"KIV_LISTEN", address},
                    {"KIV_DATA_DIR", data},
                    {"KIV_COOKIE_SECURE", "false"}});
  ASSERT_TRUE(GetWhenUp(address, "/healthz").has_value()) << kiv.Log();
  // Runs on its own thread because the request blocks until the server exits and cuts it off.
  auto scan = std::async(std::launch::async, [&] {
    try {
      http::testing::Do(address, {"POST",
                                 "/api/admin/targets/scan",
                                 {{"Cookie", "kiv_session=jeton-root"}, {"Content-Type", "application/json"}},
                                 "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(ntohs(addr.sin_port)) +
                                     ",\"protocol\":\"ssh\"}"});
    } catch (const std::exception&) {
      // Cut off by the exit.
    }
  });
  // The scan has reached the silent server: a listening socket's unacked
  // count is its queue of connections not accepted yet.
  for (auto end = std::chrono::steady_clock::now() + kStartLimit; std::chrono::steady_clock::now() < end;) {
    tcp_info info{};
    socklen_t ilen = sizeof info;
    if (getsockopt(silent, IPPROTO_TCP, TCP_INFO, &info, &ilen) == 0 && info.tcpi_unacked > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  // Must follow the connection seen by the loop above. With no scan in flight the stop would have
  // nothing to wait for and would end with 0, as in the previous test.
  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(), 1) << kiv.Log();
  EXPECT_NE(kiv.Log().find("erreur : arrêt du serveur HTTP : délai dépassé\n"), std::string::npos) << kiv.Log();
  // The thread uses addr and address by reference, so it has to finish before they go out of
  // scope. The child's exit has closed its connection, which releases it.
  scan.wait();
  close(silent);
  fs::remove_all(data);
}

}  // namespace
}  // namespace kiv::cli
