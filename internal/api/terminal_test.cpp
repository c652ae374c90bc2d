// The terminal WebSocket end to end: a real WebSocket client, the API server
// over a fresh database, and the sshd peer of scripts/peers/sshd
// (KIV_TEST_SSHD_*). Rows, audit rows and recordings are read back as stored.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <sys/statvfs.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <mutex>

#include "internal/api/relay.h"
#include "internal/api/server.h"
#include "internal/api/targets.h"
#include "internal/api/testing.h"
#include "internal/auth/auth.h"
#include "internal/base/cores.h"
#include "internal/base/harness.h"
#include "internal/http/blocking.h"
#include "internal/http/wsclient.h"
#include "internal/recording/recording.h"
#include "internal/recording/test_reader.h"
#include "internal/sshproxy/sshproxy.h"
#include "internal/store/testdb.h"
#include "internal/transfer/transfer.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;
using http::Blocking;
using http::Work;
using json = nlohmann::json;
using testing::TestServer;
using http::testing::WSClient;
using harness::Env;
using harness::FileText;

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() {
    char tmpl[] = "/tmp/kiv-terminal-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TerminalTest() override {
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The server, recording into the test's folder unless cfg says otherwise.
  void Start(std::function<void(config::Config&)> adjust = nullptr) {
    cfg_ = testing::TestConfig();
    cfg_.DataDir = dir_;
    cfg_.RecordSessions = true;
    cfg_.RecordInput = false;
    if (adjust) adjust(cfg_);
    srv_ = std::make_unique<TestServer>(cfg_);
    srv_->server().relays().periods = {.supervise = 300ms, .flush = 100ms};
  }

  store::Store& st() { return srv_->st(); }

  // An SSH target on the sshd peer, with the password sealed as the target
  // endpoints seal it.
  int64_t AddTarget(const std::string& name, const std::string& protocol = "ssh",
                    const std::string& key_file = "host_ed25519_key.pub") {
    store::Target t;
    t.Name = name;
    t.Protocol = protocol;
    t.Host = "127.0.0.1";
    t.Port = std::stoi(Env("KIV_TEST_SSHD_PORT"));
    t.Username = Env("KIV_TEST_SSHD_USER");
    t.AuthMethod = "password";
    t.HostKey = FileText(Env("KIV_TEST_SSHD_DIR") + "/" + key_file);
    secure::Box box(cfg_.MasterKey);
    std::string password = Env("KIV_TEST_SSHD_PASSWORD");
    return st().SaveTarget(t, [&](int64_t id) {
      return store::Sealed{box.Seal(password, targetSecretContext(id)), ""};
    });
  }

  // A signed-in user: its cookie; a non-administrator gets the right to target.
  std::string User(const std::string& name, bool admin, int64_t target = 0) {
    std::string cookie = srv_->SignIn(name, admin);
    if (target != 0) {
      st().SetTargetAccess(target, {.Users = {st().UserByUsername(name).ID}, .Groups = {}});
    }
    return cookie;
  }

  std::unique_ptr<WSClient> Open(int64_t target, const std::string& cookie,
                                 const std::string& query = "") {
    return std::make_unique<WSClient>(
        srv_->address(), "/api/targets/" + std::to_string(target) + "/ssh" + query,
        std::vector<std::pair<std::string, std::string>>{
            {"Cookie", cookie}, {"Origin", "http://" + srv_->address()}});
  }

  // Reads the first control message, which must be "connected", then the
  // output up to the shell's first prompt: keys typed before the shell
  // reads its terminal may be lost by the shell itself.
  json Connected(WSClient& ws) {
    auto m = ws.Read();
    EXPECT_TRUE(m && m->text);
    json msg = m ? json::parse(m->data) : json();
    EXPECT_EQ(msg.value("type", ""), "connected") << msg.dump();
    if (msg.value("type", "") == "connected") OutputUntil(ws, "$ ");
    return msg;
  }

  // Shell output up to and including needle; what follows it in the same
  // message is kept for the next call. Text messages are collected.
  std::string OutputUntil(WSClient& ws, const std::string& needle) {
    std::string out = std::exchange(pending_, "");
    size_t at;
    while ((at = out.find(needle)) == std::string::npos) {
      auto m = ws.Read();
      if (!m) {
        ADD_FAILURE() << "fin avant « " << needle << " » ; reçu : " << out;
        return out;
      }
      if (m->text) {
        texts_.push_back(json::parse(m->data));
      } else {
        out += m->data;
      }
    }
    pending_ = out.substr(at + needle.size());
    out.resize(at + needle.size());
    return out;
  }

  // Every message until the server closes; returns the control messages seen.
  std::vector<json> UntilClosed(WSClient& ws) {
    std::vector<json> texts;
    while (auto m = ws.Read()) {
      if (m->text) texts.push_back(json::parse(m->data));
    }
    return texts;
  }

  // Waits until every relay has finished its clean-up.
  void Settled() {
    ASSERT_TRUE(srv_->server().relays().WaitEmpty(std::chrono::steady_clock::now() + 20s));
  }

  // The session's recording, decrypted and inflated.
  recording::ReadBack Cast(int64_t session) {
    return recording::Read(st().AccessSessionByID(session).RecordingPath, session,
                           secure::Box(cfg_.MasterKey));
  }

  store::AccessSession LastSession() {
    auto list = st().ListAccessSessions(1);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? store::AccessSession{} : list[0];
  }

  std::vector<store::AuditEntry> Audit(const std::string& event) {
    std::vector<store::AuditEntry> out;
    for (auto& e : st().ListAudit(200)) {
      if (e.Event == event) out.push_back(e);
    }
    return out;
  }

  std::string dir_;
  config::Config cfg_;
  std::unique_ptr<TestServer> srv_;
  std::vector<json> texts_;
  std::string pending_;  // output read past the last needle
};

TEST_F(TerminalTest, RelaysAShellAndRecordsIt) {
  Start();
  int64_t target = AddTarget("srv-1");
  std::string cookie = User("alice", false, target);
  auto ws = Open(target, cookie, "?cols=100&rows=30");

  json connected = Connected(*ws);
  EXPECT_EQ(connected["fingerprint"],
            sshproxy::Fingerprint(FileText(Env("KIV_TEST_SSHD_DIR") + "/host_ed25519_key.pub")));
  EXPECT_EQ(connected["recording"], true);

  std::string typed;
  auto type = [&](const std::string& keys) {
    typed += keys;
    ws->Send(false, keys);
  };
  type("echo kiv-$((6*7)); echo A $(stty size)\n");
  OutputUntil(*ws, "kiv-42");
  OutputUntil(*ws, "A 30 100");

  // Resizes within bounds; other text is ignored and the session goes on.
  for (const auto& [control, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"resize","cols":120,"rows":40})", "B 40 120"},
           {R"({"TYPE":"resize","Cols":3000,"rows":2})", "C 5 1000"},
           {R"({"type":"resize","cols":0,"rows":0})", "D 30 100"},
           {R"({"type":"resize","cols":"wide","rows":10})", "E 30 100"},
           {R"({"type":"ping"})", "F 30 100"},
           {"hello", "G 30 100"}}) {
    ws->Send(true, control);
    type("echo " + want.substr(0, 1) + " $(stty size)\n");
    OutputUntil(*ws, want);
  }

  type("exit\n");
  EXPECT_TRUE(UntilClosed(*ws).empty()) << "no error message at a normal end";
  EXPECT_EQ(ws->close_code(), 1000);
  Settled();

  store::AccessSession row = LastSession();
  EXPECT_EQ(row.EndReason, kEndTargetDone);
  EXPECT_EQ(row.Username, "alice");
  EXPECT_EQ(row.BytesIn, static_cast<int64_t>(typed.size()));
  EXPECT_GT(row.BytesOut, 0);
  ASSERT_TRUE(row.HasRecording);
  EXPECT_GT(row.RecordingSize, 0);

  auto starts = Audit("ssh.session_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Username, "alice");
  EXPECT_EQ(starts[0].Details, json({{"target", "srv-1"},
                                     {"host", "127.0.0.1"},
                                     {"session", row.ID},
                                     {"recorded", true}}));
  auto ends = Audit("ssh.session_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Details["reason"], kEndTargetDone);
  EXPECT_EQ(ends[0].Details["session"], row.ID);
  EXPECT_EQ(ends[0].Details["bytes_in"], row.BytesIn);
  EXPECT_EQ(ends[0].Details["bytes_out"], row.BytesOut);
  EXPECT_TRUE(ends[0].Details["duration_s"].is_number_integer());

  // The cast: header, output, resizes, no input (input recording is off), the
  // reason last; the file ends with its final chunk.
  recording::ReadBack cast = Cast(row.ID);
  EXPECT_TRUE(cast.final);
  EXPECT_TRUE(cast.stream_end);
  std::istringstream lines(cast.data);
  std::string line;
  std::getline(lines, line);
  json header = json::parse(line);
  EXPECT_EQ(header["width"], 100);
  EXPECT_EQ(header["height"], 30);
  EXPECT_EQ(header["title"], "alice@srv-1");
  EXPECT_EQ(header["env"], json({{"TERM", "xterm-256color"}}));
  std::string output;
  std::vector<std::string> resizes;
  json last;
  while (std::getline(lines, line)) {
    last = json::parse(line);
    EXPECT_NE(last[1], "i");
    if (last[1] == "o") output += last[2].get<std::string>();
    if (last[1] == "r") resizes.push_back(last[2]);
  }
  EXPECT_NE(output.find("kiv-42"), std::string::npos);
  EXPECT_EQ(resizes, (std::vector<std::string>{"120x40", "1000x5", "100x30"}));
  EXPECT_EQ(last[1], "m");
  EXPECT_EQ(last[2], kEndTargetDone);
}

TEST_F(TerminalTest, SizesFromTheQuery) {
  Start([](config::Config& cfg) { cfg.RecordSessions = false; });
  int64_t target = AddTarget("srv-1");
  std::string cookie = User("admin", true);
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"?cols=5&rows=9999", "S 500 20"},
           {"?cols=abc&rows=-3", "S 5 80"},
           {"", "S 24 80"}}) {
    auto ws = Open(target, cookie, query);
    json connected = Connected(*ws);
    EXPECT_FALSE(connected.contains("recording")) << "unrecorded";
    ws->Send(false, "echo S $(stty size)\n");
    OutputUntil(*ws, want);
    ws->Close();
  }
  Settled();
}

TEST_F(TerminalTest, TheBrowserLeaving) {
  Start();
  int64_t target = AddTarget("srv-1");
  std::string cookie = User("admin", true);
  for (const std::string how : {"close", "cut", "oversized"}) {
    SCOPED_TRACE(how);
    auto ws = Open(target, cookie);
    Connected(*ws);
    ws->Send(false, "echo ready-$((1+1))\n");
    OutputUntil(*ws, "ready-2");
    if (how == "close") {
      ws->Close();
    } else if (how == "cut") {
      ws->Cut();
    } else {
      try {
        ws->Send(false, std::string(65537, 'x'));
      } catch (const std::exception&) {
        // The server may close before the whole message is written.
      }
      UntilClosed(*ws);
    }
    Settled();
    store::AccessSession row = LastSession();
    EXPECT_EQ(row.EndReason, kEndBrowser);
    EXPECT_TRUE(row.EndedAt.has_value());
    // The recording was closed whole.
    recording::ReadBack cast = Cast(row.ID);
    EXPECT_TRUE(cast.final);
    EXPECT_NE(cast.data.find(R"(,"m","navigateur déconnecté"])"), std::string::npos);
  }
}

TEST_F(TerminalTest, TheSupervisorEndsSessions) {
  Start([](config::Config& cfg) { cfg.RecordSessions = false; });
  int64_t target = AddTarget("srv-1");

  // An administrator without any right is never ended for the right.
  auto admin = Open(target, User("root", true));
  Connected(*admin);

  struct Case {
    std::string user;
    std::function<void()> withdraw;
    std::string message, reason;
  };
  std::vector<Case> cases = {
      {"bob", [&] { st().SetTargetAccess(target, {}); },
       "votre accès à cette cible a été retiré", std::string(kEndAccessWithdrawn)},
      {"carol", [&] { st().DeleteSession(auth::HashToken("jeton-carol")); },
       "session Kiv expirée : reconnectez-vous", std::string(kEndWebSession)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto ws = Open(target, User(c.user, false, target));
    Connected(*ws);
    std::this_thread::sleep_for(700ms);  // two checks pass
    ws->Send(false, "echo still-$((2+2))\n");
    OutputUntil(*ws, "still-4");
    c.withdraw();
    std::vector<json> texts = UntilClosed(*ws);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], json({{"type", "error"}, {"message", c.message}}));
    EXPECT_EQ(ws->close_code(), 1000);
    // The last session opened is this one until the administrator's ends.
    auto sessions = st().ListAccessSessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    for (int i = 0; i < 100 && !st().AccessSessionByID(sessions[0].ID).EndedAt; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(st().AccessSessionByID(sessions[0].ID).EndReason, c.reason);
  }

  admin->Send(false, "echo admin-$((3+3))\n");
  OutputUntil(*admin, "admin-6");
  admin->Close();
  Settled();
}

TEST_F(TerminalTest, RefusedWhenTheRecordingCannotStart) {
  // The data directory is a file: no folder can be made under it.
  Start([&](config::Config& cfg) {
    cfg.DataDir = dir_ + "/not-a-folder";
    std::ofstream(cfg.DataDir) << "x";
  });
  int64_t target = AddTarget("srv-1");
  auto ws = Open(target, User("admin", true));
  std::vector<json> texts = UntilClosed(*ws);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], json({{"type", "error"}, {"message", kRecordingRefused}}));
  EXPECT_EQ(ws->close_code(), 1000);
  Settled();

  store::AccessSession row = LastSession();
  EXPECT_EQ(row.EndReason, kEndRecordingFailed);
  EXPECT_EQ(row.BytesIn, 0);
  auto failed = Audit("recording.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Details["session"], row.ID);
  EXPECT_EQ(failed[0].Details["target"], "srv-1");
  EXPECT_FALSE(failed[0].Details["error"].get<std::string>().empty());
  EXPECT_TRUE(Audit("ssh.session_start").empty());
  EXPECT_TRUE(Audit("ssh.session_end").empty());
}

TEST_F(TerminalTest, AStopEndsOpenSessions) {
  Start();
  int64_t target = AddTarget("srv-1");
  auto ws = Open(target, User("admin", true));
  Connected(*ws);
  ws->Send(false, "echo up-$((5+5))\n");
  OutputUntil(*ws, "up-10");

  srv_->server().relays().EndAll(store::kEndReasonShutdown);
  UntilClosed(*ws);
  EXPECT_EQ(ws->close_code(), 1000);
  Settled();

  store::AccessSession row = LastSession();
  EXPECT_EQ(row.EndReason, store::kEndReasonShutdown);
  EXPECT_GT(row.BytesIn, 0);
  EXPECT_GT(row.BytesOut, 0);
  auto ends = Audit("ssh.session_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Details["reason"], store::kEndReasonShutdown);
  recording::ReadBack cast = Cast(row.ID);
  EXPECT_TRUE(cast.final);
  EXPECT_NE(cast.data.find("up-10"), std::string::npos);
  EXPECT_NE(cast.data.find(R"(,"m","arrêt du service"])"), std::string::npos);
}

TEST_F(TerminalTest, RefusalsBeforeTheRelay) {
  Start();
  int64_t ssh = AddTarget("srv-1");
  int64_t vnc = AddTarget("desk-1", "vnc");
  int64_t other_key = AddTarget("srv-2", "ssh", "kbd_ed25519_key.pub");
  std::string cookie = User("admin", true);
  auto get = [&](int64_t id, const std::string& origin) {
    http::testing::Call call;
    call.target = "/api/targets/" + std::to_string(id) + "/ssh";
    call.headers = {{"Cookie", cookie}, {"Origin", origin}};
    return srv_->Do(call);
  };
  std::string origin = "http://" + srv_->address();
  http::testing::Reply r = get(vnc, origin);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "cette cible n'est pas une cible SSH");
  r = get(999, origin);
  EXPECT_EQ(r.status, 404);
  r = get(ssh, "http://evil.example");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.JSON()["error"], "origine refusée");
  EXPECT_THROW(WSClient(srv_->address(), "/api/targets/" + std::to_string(ssh) + "/ssh",
                        {{"Cookie", cookie}, {"Origin", "https://evil.example"}}),
               Error);

  // A target presenting another key than the pinned one.
  auto ws = Open(other_key, cookie);
  std::vector<json> texts = UntilClosed(*ws);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["message"], sshproxy::ErrHostKeyMismatch.text);
  Settled();
  auto mismatch = Audit("ssh.hostkey_mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].Details["target"], "srv-2");
  EXPECT_TRUE(st().ListAccessSessions(10).empty());
}

// Runs sql on the server's maintenance database, outside the test's own.
void ServerExec(const std::string& sql) {
  PGconn* c = PQconnectdb(store::testing::ServerURL().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
      << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

// A session that ends while its database refuses every connection keeps its
// end and its recording's size: written once the database is back, with the
// time it happened.
TEST_F(TerminalTest, AnEndDuringADatabaseOutageIsWrittenOnceItIsBack) {
  Start();
  srv_->server().relays().periods.retry = 200ms;
  int64_t target = AddTarget("srv-panne");
  auto ws = Open(target, User("paul", true));
  Connected(*ws);

  const std::string db = srv_->db().name();
  ServerExec("ALTER DATABASE \"" + db + "\" ALLOW_CONNECTIONS false");
  ServerExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'");
  auto closed = std::chrono::system_clock::now();
  ws->Close();
  Settled();
  std::this_thread::sleep_for(1s);  // a few refused retries
  auto back = std::chrono::system_clock::now();
  ServerExec("ALTER DATABASE \"" + db + "\" ALLOW_CONNECTIONS true");

  // Every write lands at a later try.
  std::optional<store::AccessSession> row;
  std::vector<store::AuditEntry> end;
  for (int i = 0; i < 200 && !(row && row->EndedAt && row->RecordingSize > 0 && !end.empty()); ++i) {
    std::this_thread::sleep_for(50ms);
    try {
      row = LastSession();
      end = Audit("ssh.session_end");
    } catch (const std::exception&) {
      // Not reconnected yet.
    }
  }
  ASSERT_TRUE(row && row->EndedAt);
  EXPECT_EQ(row->EndReason, kEndBrowser);
  EXPECT_GE(*row->EndedAt, closed - 1s);
  EXPECT_LT(*row->EndedAt, back);
  EXPECT_EQ(row->RecordingSize, static_cast<int64_t>(std::filesystem::file_size(row->RecordingPath)));
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].Details["reason"], std::string(kEndBrowser));
}

// Holds every recording thread until released: recordings cannot keep up.
class StalledRecordings {
 public:
  StalledRecordings() {
    for (unsigned i = 0; i < UsableCores(); ++i) {
      asio::co_spawn(io_, Blocking(Work::Record, [this] { Hold(); }), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ == UsableCores(); });
  }
  ~StalledRecordings() {
    Release();
    thread_.join();
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Hold() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }

  asio::io_context io_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned held_ = 0;
  bool open_ = false;
};

// A recording that cannot keep up slows its own session down: the shell's
// output stops reaching the browser once the recording holds its fill, and
// goes on once the recording drains, none of it lost.
TEST_F(TerminalTest, ARecordingThatCannotKeepUpHoldsItsSessionBack) {
  Start();
  int64_t target = AddTarget("srv-lent");
  auto ws = Open(target, User("lea", true));
  Connected(*ws);

  std::string received;
  {
    StalledRecordings stalled;
    ws->Send(false, "head -c 30000000 /dev/zero | base64 -w 100; echo fin''-flot\n");
    // Everything sent to the browser was recorded first, and sits in the
    // recording while nothing compresses: at most its fill and one read.
    while (!ws->Quiet(1500ms)) {
      auto m = ws->Read();
      ASSERT_TRUE(m) << "session fermée";
      if (!m->text) received += m->data;
    }
    EXPECT_LE(received.size(), recording::kBacklogLimit + 32768);
  }
  received += OutputUntil(*ws, "fin-flot");
  EXPECT_GT(received.size(), 40000000u);
  ws->Close();
  Settled();

  std::string recorded;
  std::istringstream cast(Cast(LastSession().ID).data);
  std::string line;
  std::getline(cast, line);  // the header
  while (std::getline(cast, line)) {
    json e = json::parse(line);
    if (e[1] == "o") recorded += e[2].get<std::string>();
  }
  // All of it, between the banner read at the opening and the prompt
  // printed after the marker.
  EXPECT_NE(recorded.find(received), std::string::npos);
  EXPECT_LT(recorded.size() - received.size(), 8192u);
}

// One user's transfer folders never take the room of the recordings: past
// the data disk's reserve, uploads into any folder are refused as a full
// transfer space, and another user's recorded terminal still opens and is
// recorded whole.
TEST_F(TerminalTest, TransfersLeaveTheRecordingsTheirRoom) {
  harness::SmallDisk disk(8 << 20);
  ASSERT_EQ(disk.failure, "");
  Start([&](config::Config& cfg) {
    cfg.DataDir = disk.path;
    cfg.FileTransfer = true;
    cfg.TransferMaxMB = 64;
  });
  std::string cookie = User("alice", false);
  const int64_t alice = st().UserByUsername("alice").ID;
  std::vector<std::shared_ptr<transfer::Session>> folders;
  for (char c : {'a', 'b'}) {
    folders.push_back(srv_->server().transfers()->Open(std::string(32, c), alice, "bureau"));
    folders.back()->AccessID = 1;
  }
  int sent = 0;
  for (size_t size : {1 << 20, 64 << 10, 4 << 10}) {
    http::testing::Reply r;
    do {
      const std::string& tid = folders[sent % 2]->ID;
      r = srv_->Do({"POST", "/api/transfers/" + tid + "/files?name=f" + std::to_string(sent++),
                    {{"X-Kiv-Upload", "1"}, {"Cookie", cookie}}, std::string(size, 'x')});
    } while (r.status == 200 && sent < 100);
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_EQ(r.JSON().value("error", ""), "espace de transfert plein (maximum 64 Mo par session)");
  }
  struct statvfs fs;
  ASSERT_EQ(statvfs(disk.path.c_str(), &fs), 0);
  EXPECT_GE(fs.f_bavail, fs.f_blocks / 10);

  int64_t target = AddTarget("srv-plein");
  auto ws = Open(target, User("bob", true));
  Connected(*ws);
  ws->Send(false, "echo toujours-''enregistré\n");
  OutputUntil(*ws, "toujours-enregistré");
  ws->Close();
  Settled();
  recording::ReadBack cast = Cast(LastSession().ID);
  EXPECT_TRUE(cast.final);
  EXPECT_NE(cast.data.find("toujours-enregistré"), std::string::npos);
}

// A recording that can no longer be written (its disk is full) lets its
// session go on: every byte of the output still reaches the browser, and the
// session ends as it would have.
TEST_F(TerminalTest, ARecordingThatCannotBeWrittenLetsItsSessionGoOn) {
  harness::SmallDisk disk(8 << 20);
  ASSERT_EQ(disk.failure, "");
  Start([&](config::Config& cfg) { cfg.DataDir = disk.path; });
  int64_t target = AddTarget("srv-disque");
  auto ws = Open(target, User("lea", true));
  Connected(*ws);
  {
    std::ofstream fill(disk.path + "/remplissage", std::ios::binary);
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 16 && fill.write(mib.data(), mib.size()); ++i) {
    }
  }
  ws->Send(false, "head -c 10000000 /dev/zero | base64 -w 100; echo fin''-flot\n");
  std::string received = OutputUntil(*ws, "fin-flot");
  EXPECT_GT(received.size(), 13000000u);
  ws->Send(false, "exit\n");
  EXPECT_TRUE(UntilClosed(*ws).empty());
  Settled();
  store::AccessSession row = LastSession();
  EXPECT_EQ(row.EndReason, kEndTargetDone);
  EXPECT_GT(row.BytesOut, 13000000);
}

}  // namespace
}  // namespace kiv::api
