// One user's waits never stall another user's requests: terminals dialling a
// target that never answers, and uploads whose bodies trickle in, while
// another user asks for /api/me. Against a real server, its store and the
// sshd peer's host key (KIV_TEST_SSHD_*).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "internal/api/server.h"
#include "internal/api/targets.h"
#include "internal/api/testing.h"
#include "internal/base/harness.h"
#include "internal/http/userlimit.h"
#include "internal/http/wsclient.h"
#include "internal/recording/recording.h"
#include "internal/transfer/transfer.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;
using http::kMaxDialsPerUser;
using http::kTooManyDials;
using json = nlohmann::json;
using http::testing::Reply;
using testing::TestServer;
using http::testing::WSClient;
using harness::Env;

// A TCP server that lets the kernel accept connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 512), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing resets the connections still waiting: their dials fail at once.
  ~SilentServer() { Close(); }
  void Close() {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }

  int port() const { return port_; }
  // Connections waiting to be accepted (a listening socket's "unacked").
  unsigned Waiting() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_unacked : 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool Until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class IsolationTest : public ::testing::Test {
 protected:
  IsolationTest() {
    char tmpl[] = "/tmp/kiv-isolation-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg_ = testing::TestConfig();
    cfg_.DataDir = dir_;
    cfg_.RecordSessions = false;
    cfg_.FileTransfer = true;
    srv_ = std::make_unique<TestServer>(cfg_);
  }
  ~IsolationTest() override {
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }

  // An SSH target at port on loopback, with a stored host key and password.
  int64_t AddTarget(int port) {
    store::Target t;
    t.Name = "muette";
    t.Protocol = "ssh";
    t.Host = "127.0.0.1";
    t.Port = port;
    t.Username = "kivtest";
    t.AuthMethod = "password";
    std::ifstream key(Env("KIV_TEST_SSHD_DIR") + "/host_ed25519_key.pub");
    std::stringstream text;
    text << key.rdbuf();
    t.HostKey = text.str();
    secure::Box box(cfg_.MasterKey);
    return srv_->st().SaveTarget(t, [&](int64_t id) {
      return store::Sealed{box.Seal("mot-de-passe", targetSecretContext(id)), ""};
    });
  }

  std::unique_ptr<WSClient> Terminal(int64_t target, const std::string& cookie) {
    return std::make_unique<WSClient>(
        srv_->address(), "/api/targets/" + std::to_string(target) + "/ssh",
        std::vector<std::pair<std::string, std::string>>{{"Cookie", cookie},
                                                         {"Origin", "http://" + srv_->address()}});
  }

  // GET /api/me of the cookie's user, run aside; ready once answered.
  std::future<Reply> Me(const std::string& cookie) {
    return std::async(std::launch::async,
                      [this, cookie] { return srv_->Do({"GET", "/api/me", {{"Cookie", cookie}}}); });
  }

  std::string dir_;
  config::Config cfg_;
  std::unique_ptr<TestServer> srv_;
};

TEST_F(IsolationTest, DialsToASilentTargetNeverStallOtherUsers) {
  SilentServer silent;
  int64_t target = AddTarget(silent.port());
  // Three users with as many dials as each may have: more than the threads
  // that serve the database.
  constexpr int kUsers = 3;
  std::vector<std::string> cookies;
  std::vector<std::unique_ptr<WSClient>> terminals;
  for (int u = 0; u < kUsers; ++u) {
    cookies.push_back(srv_->SignIn("u" + std::to_string(u), true));
    for (int i = 0; i < kMaxDialsPerUser; ++i) terminals.push_back(Terminal(target, cookies.back()));
  }
  ASSERT_TRUE(Until([&] { return silent.Waiting() >= kUsers * kMaxDialsPerUser; })) << silent.Waiting();

  // Another user is answered while every dial still waits (a session's
  // relay is registered until its handler ends).
  std::future<Reply> me = Me(srv_->SignIn("zoe"));
  ASSERT_EQ(me.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(srv_->server().relays().size(), terminals.size()) << "dials ended before /api/me";
  EXPECT_EQ(me.get().status, 200);

  // One dial more for the first user is refused at once.
  auto extra = Terminal(target, cookies[0]);
  auto refusal = extra->Read(10s);
  ASSERT_TRUE(refusal && refusal->text);
  EXPECT_EQ(json::parse(refusal->data), json({{"type", "error"}, {"message", kTooManyDials}}));

  silent.Close();
  for (auto& t : terminals) {
    auto m = t->Read(20s);
    ASSERT_TRUE(m && m->text);
    EXPECT_EQ(json::parse(m->data)["type"], "error");
  }
  ASSERT_TRUE(srv_->server().relays().WaitEmpty(std::chrono::steady_clock::now() + 20s));
}

TEST_F(IsolationTest, TrickledUploadsNeverStallOtherUsers) {
  constexpr const char* kTid = "00112233445566778899aabbccddeeff";
  std::string alice = srv_->SignIn("alice");
  auto folder = srv_->server().transfers()->Open(kTid, srv_->st().UserByUsername("alice").ID, "bureau");
  folder->AccessID = 1;
  int port = std::stoi(srv_->address().substr(srv_->address().rfind(':') + 1));

  // Forty uploads announce 100 kB and send ten bytes of it.
  std::vector<int> uploads;
  for (int i = 0; i < 40; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string head = std::string("POST /api/transfers/") + kTid + "/files?name=f" + std::to_string(i) +
                       " HTTP/1.1\r\nHost: x\r\nCookie: " + alice +
                       "\r\nX-Kiv-Upload: 1\r\nContent-Length: 100000\r\n\r\n0123456789";
    ASSERT_EQ(send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    uploads.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);

  std::future<Reply> me = Me(srv_->SignIn("bob"));
  bool answered = me.wait_for(60s) == std::future_status::ready;
  char byte;
  for (int fd : uploads) {
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "an upload was answered before its end";
    close(fd);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(me.get().status, 200);

  // The broken uploads leave nothing behind.
  std::string base = cfg_.TransfersDir();
  EXPECT_TRUE(Until([&] {
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(base)) ++entries;
    return entries == 1;
  }));
  EXPECT_TRUE(std::filesystem::is_empty(folder->Dir));
}

// Administrators' searches across big recordings beside another user's
// terminal opening on the sshd peer: the opening takes at most twice as long
// as on the idle server, measured in the same test.
TEST_F(IsolationTest, SearchesAcrossRecordingsNeverSlowOtherUsersOpenings) {
  // More searches at once than there are threads for files, kept running
  // until the openings beside them are measured.
  constexpr int kRecordings = 4;
  constexpr size_t kRecordingBytes = 2 << 20;
  constexpr int kSearches = 16;
  srv_.reset();
  cfg_.RecordSessions = true;  // an opening creates its recording's file
  srv_ = std::make_unique<TestServer>(cfg_);
  store::Target t;
  t.Name = "sshd";
  t.Protocol = "ssh";
  t.Host = "127.0.0.1";
  t.Port = std::stoi(Env("KIV_TEST_SSHD_PORT"));
  t.Username = Env("KIV_TEST_SSHD_USER");
  t.AuthMethod = "password";
  t.HostKey = harness::FileText(Env("KIV_TEST_SSHD_DIR") + "/host_ed25519_key.pub");
  secure::Box box(cfg_.MasterKey);
  int64_t target = srv_->st().SaveTarget(t, [&](int64_t id) {
    return store::Sealed{box.Seal(Env("KIV_TEST_SSHD_PASSWORD"), targetSecretContext(id)), ""};
  });

  // Recorded sessions, two megabytes of a busy terminal each.
  std::string screen;
  for (int i = 0; i < 40; ++i) {
    screen += "\x1b[01;34mservice-" + std::to_string(i) + "\x1b[0m démarré, requête " +
              std::to_string(i * 7919) + " traitée en " + std::to_string(i % 13) + " ms\r\n";
  }
  std::string admin = srv_->SignIn("admin", true);
  int64_t admin_id = srv_->st().UserByUsername("admin").ID;
  for (int r = 0; r < kRecordings; ++r) {
    int64_t id = srv_->st().StartAccessSession(admin_id, "admin", t, "127.0.0.1");
    std::string path = recording::Path(cfg_.RecordingsDir(), id, std::chrono::system_clock::now());
    recording::Writer w = recording::Create(path, id, box, false, {.Width = 80, .Height = 24});
    for (size_t written = 0; written < kRecordingBytes; written += screen.size()) {
      w.Output(screen);
      while (w.Full()) w.Compress();
    }
    ASSERT_FALSE(w.Close().error);
    srv_->st().SetRecording(id, path, 1);
    srv_->st().EndAccessSession(id, "fin", 0, 0);
  }

  std::string user = srv_->SignIn("user", true);
  auto open = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto ws = std::make_unique<WSClient>(
        srv_->address(), "/api/targets/" + std::to_string(target) + "/ssh",
        std::vector<std::pair<std::string, std::string>>{{"Cookie", user},
                                                         {"Origin", "http://" + srv_->address()}});
    auto m = ws->Read(60s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(m && m->text && json::parse(m->data).value("type", "") == "connected");
    ws->Close();
    return seconds;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> idle, busy;
  for (int i = 0; i < 3; ++i) idle.push_back(open());

  // Each searching browser asks again as soon as it is answered, and leaves
  // once the openings are measured.
  int port = std::stoi(srv_->address().substr(srv_->address().rfind(':') + 1));
  std::string request = "GET /api/admin/recordings/search?q=introuvable HTTP/1.1\r\nHost: x\r\nCookie: " + admin +
                        "\r\nConnection: close\r\n\r\n";
  std::mutex mu;  // over measured and the sockets of the searches under way
  bool measured = false;
  std::vector<int> sockets(kSearches, -1);
  std::vector<std::thread> searches;
  for (int i = 0; i < kSearches; ++i) {
    searches.emplace_back([&, i] {
      for (;;) {
        int fd;
        {
          std::lock_guard lock(mu);
          if (measured) return;
          fd = sockets[i] = socket(AF_INET, SOCK_STREAM, 0);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
          char buf[4096];
          while (recv(fd, buf, sizeof buf, 0) > 0) {
          }
        }
        std::lock_guard lock(mu);
        close(fd);
        sockets[i] = -1;
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) busy.push_back(open());
  {
    std::lock_guard lock(mu);
    measured = true;
    for (int fd : sockets) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
  }
  for (auto& t : searches) t.join();
  EXPECT_LE(median(busy), 2 * median(idle)) << "idle " << median(idle) << " s, busy " << median(busy) << " s";
}

}  // namespace
}  // namespace kiv::api
