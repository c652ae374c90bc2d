// The SFTP endpoints over a real terminal session on the sshd peer of
// scripts/peers/sshd (KIV_TEST_SSHD_*), through a real HTTP client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>
#include <thread>

#include "internal/api/sftp_session.h"
#include "internal/api/targets.h"
#include "internal/api/testing.h"
#include "internal/base/harness.h"
#include "internal/http/wsclient.h"
#include "internal/secure/secure.h"
#include "internal/sshproxy/sshproxy.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using http::testing::Call;
using http::testing::Reply;
using testing::TestServer;
using http::testing::WSClient;
using harness::Env;
using harness::FileText;

constexpr const char* kTid = "00112233445566778899aabbccddeeff";

std::string Home() {
  struct passwd* pw = getpwnam(Env("KIV_TEST_SSHD_USER").c_str());
  if (pw == nullptr) throw Error("compte de test introuvable");
  return pw->pw_dir;
}

// The answer on fd once it has come whole (status line, head and a body of
// Content-Length bytes), or what came within limit.
std::string Answer(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && got.size() >= head + 4 + std::stoul(got.substr(at + 16))) return got;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return got;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Whether a process of the test account matches, given its folder in /proc.
bool AccountProcess(const std::function<bool(const std::filesystem::path&)>& match) {
  uid_t uid = getpwnam(Env("KIV_TEST_SSHD_USER").c_str())->pw_uid;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    struct stat st {};
    if (stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    try {
      if (match(e.path())) return true;
    } catch (const std::exception&) {
      // gone meanwhile
    }
  }
  return false;
}

// Whether one waits in the opening of a named pipe.
bool PipeOpeningWaits() {
  return AccountProcess([](const std::filesystem::path& p) {
    std::string wchan = FileText(p / "wchan");
    return wchan.find("fifo") != std::string::npos || wchan.find("wait_for_partner") != std::string::npos;
  });
}

// Whether the silent SFTP server of the sshd peer runs.
bool MuteServerRuns() {
  return AccountProcess([](const std::filesystem::path& p) {
    return FileText(p / "cmdline").find(Env("KIV_TEST_SSHD_DIR") + "/mute-sftp") != std::string::npos;
  });
}

bool Until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(RemotePath, MadeAbsoluteAndClean) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "/"}, {"a/b/", "/a/b"}, {"//a/./b//c", "/a/b/c"}, {"../../etc", "/etc"},
           {"/a/../../b", "/b"}, {"/a/b/..", "/a"}}) {
    EXPECT_EQ(cleanRemotePath(in), want) << in;
  }
}

class SFTPTest : public ::testing::Test {
 protected:
  SFTPTest() {
    char tmpl[] = "/tmp/kiv-sftp-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg_ = testing::TestConfig();
    cfg_.DataDir = dir_;
    cfg_.FileTransfer = true;
    cfg_.RecordSessions = false;
    srv_ = std::make_unique<TestServer>(cfg_);

    alice_ = srv_->SignIn("alice");
    bob_ = srv_->SignIn("bob");
    target_ = AddTarget("srv-sftp", std::stoi(Env("KIV_TEST_SSHD_PORT")));
    folder_ = Home() + "/kiv-sftp-" + std::to_string(getpid());
  }
  ~SFTPTest() override {
    srv_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(folder_);
  }

  // An SSH target on the sshd peer's port that alice and bob may use.
  int64_t AddTarget(const std::string& name, int port) {
    store::Target t;
    t.Name = name;
    t.Protocol = "ssh";
    t.Host = "127.0.0.1";
    t.Port = port;
    t.Username = Env("KIV_TEST_SSHD_USER");
    t.AuthMethod = "password";
    t.HostKey = FileText(Env("KIV_TEST_SSHD_DIR") + "/host_ed25519_key.pub");
    secure::Box box(cfg_.MasterKey);
    std::string password = Env("KIV_TEST_SSHD_PASSWORD");
    int64_t id = srv_->st().SaveTarget(t, [&](int64_t id) {
      return store::Sealed{box.Seal(password, targetSecretContext(id)), ""};
    });
    srv_->st().SetTargetAccess(id, {.Users = {srv_->st().UserByUsername("alice").ID,
                                              srv_->st().UserByUsername("bob").ID},
                                    .Groups = {}});
    return id;
  }

  std::unique_ptr<WSClient> Terminal(const std::string& cookie, const std::string& tid = kTid,
                                     int64_t target = 0) {
    auto ws = std::make_unique<WSClient>(
        srv_->address(), "/api/targets/" + std::to_string(target == 0 ? target_ : target) + "/ssh?t=" + tid,
        std::vector<std::pair<std::string, std::string>>{
            {"Cookie", cookie}, {"Origin", "http://" + srv_->address()}});
    auto m = ws->Read();
    EXPECT_TRUE(m && m->text && json::parse(m->data)["type"] == "connected");
    return ws;
  }

  // Ends the terminal and waits for its relay's clean-up: the server is not
  // torn down under a running relay.
  void End(std::unique_ptr<WSClient>& ws) {
    ws->Send(false, "exit\n");
    while (ws->Read()) {
    }
    ws.reset();
    ASSERT_TRUE(srv_->server().relays().WaitEmpty(std::chrono::steady_clock::now() + 20s));
  }

  Reply Get(const std::string& what, const std::string& cookie = {},
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Cookie", cookie.empty() ? alice_ : cookie);
    return srv_->Do(Call{"GET", std::string("/api/sftp/") + kTid + what, std::move(headers)});
  }
  Reply Upload(const std::string& query, const std::string& body) {
    return srv_->Do(Call{"POST", std::string("/api/sftp/") + kTid + "/file?" + query,
                         {{"X-Kiv-Upload", "1"}, {"Cookie", alice_}}, body});
  }
  Reply Mkdir(const json& body) {
    return srv_->Do(Call{"POST", std::string("/api/sftp/") + kTid + "/mkdir",
                         {{"Content-Type", "application/json"}, {"Cookie", alice_}}, body.dump()});
  }

  // An upload whose browser promises more bytes than it sends, then waits:
  // closing the socket breaks it off.
  boost::asio::ip::tcp::socket HalfUpload(const std::string& query, size_t promised = 100,
                                          const std::string& sent = "0123456789") {
    boost::asio::ip::tcp::socket sock(ioc_);
    std::string host = srv_->address().substr(0, srv_->address().rfind(':'));
    std::string port = srv_->address().substr(srv_->address().rfind(':') + 1);
    boost::asio::connect(sock, boost::asio::ip::tcp::resolver(ioc_).resolve(host, port));
    std::string request = std::string("POST /api/sftp/") + kTid + "/file?" + query +
                          " HTTP/1.1\r\nHost: " + srv_->address() + "\r\nCookie: " + alice_ +
                          "\r\nX-Kiv-Upload: 1\r\nContent-Length: " + std::to_string(promised) +
                          "\r\n\r\n" + sent;
    boost::asio::write(sock, boost::asio::buffer(request));
    return sock;
  }

  // A request written whole on a connection of its own, not yet answered.
  int Send(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(srv_->address().substr(srv_->address().rfind(':') + 1))));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    return fd;
  }

  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits (10 s at most) until the folder holds that many entries.
  void WaitEntries(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Entries().size() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }

  boost::asio::io_context ioc_;
  std::string dir_;
  config::Config cfg_;
  std::unique_ptr<TestServer> srv_;
  int64_t target_ = 0;
  std::string alice_, bob_, folder_;
};

TEST_F(SFTPTest, BrowseUploadDownloadAndMakeFolders) {
  auto ws = Terminal(alice_);

  Reply home = Get("/list");
  ASSERT_EQ(home.status, 200) << home.body;
  EXPECT_EQ(home.JSON()["path"], Home());
  EXPECT_TRUE(home.JSON()["entries"].is_array());
  EXPECT_EQ(home.JSON()["truncated"], false);
  EXPECT_EQ(Get("/list?path=../../etc").JSON()["path"], "/etc");

  std::string base = folder_.substr(folder_.rfind('/') + 1);
  Reply made = Mkdir({{"dir", Home()}, {"name", base}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.JSON()["path"], folder_);
  Reply again = Mkdir({{"dir", Home()}, {"name", base}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.JSON()["error"], "« " + base + " » existe déjà");
  EXPECT_EQ(Mkdir({{"dir", folder_}, {"name", ".."}}).JSON()["error"], "nom de dossier invalide");
  EXPECT_EQ(Mkdir({{"dir", 5}}).JSON()["error"], "requête invalide");
  ASSERT_EQ(Mkdir({{"dir", folder_}, {"name", "zeta"}}).status, 200);
  // Keys match without regard to case, as in every other body.
  Reply upper = Mkdir({{"DIR", folder_}, {"Name", "Eta"}});
  ASSERT_EQ(upper.status, 200) << upper.body;
  EXPECT_EQ(upper.JSON()["path"], folder_ + "/Eta");
  std::filesystem::remove(folder_ + "/Eta");
  // libssh takes paths as C strings: a NUL would name another file than the one audited.
  EXPECT_EQ(Mkdir({{"dir", folder_}, {"name", std::string("zeta\0x", 6)}}).JSON()["error"], "requête invalide");
  EXPECT_EQ(Mkdir({{"dir", folder_ + std::string("\0/x", 3)}, {"name", "y"}}).JSON()["error"], "requête invalide");
  for (const std::string& query : {"dir=" + folder_ + "&name=a.txt%00.sh", "dir=" + folder_ + "%00x&name=b"}) {
    EXPECT_EQ(Upload(query, "x").status, 400) << query;
  }
  EXPECT_EQ(Get("/list?path=" + folder_ + "%00/etc").status, 400);
  EXPECT_EQ(Get("/file?path=" + folder_ + "/a.txt%00").status, 400);

  Reply up = Upload("dir=" + folder_ + "&name=a.txt", "0123456789");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.JSON()["path"], folder_ + "/a.txt");
  EXPECT_EQ(up.JSON()["size"], 10);
  for (std::string flag : {"", "&overwrite=true"}) {
    Reply taken = Upload("dir=" + folder_ + "&name=a.txt" + flag, "x");
    EXPECT_EQ(taken.status, 409) << flag;
    EXPECT_EQ(taken.JSON()["error"], "« a.txt » existe déjà");
  }
  Reply replaced = Upload("dir=" + folder_ + "&name=a.txt&overwrite=1", "nouveau");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(FileText(folder_ + "/a.txt"), "nouveau");
  Reply cleaned = Upload("dir=" + folder_ + "&name=..%2Fsous%2FB%3F.txt", "b");
  ASSERT_EQ(cleaned.status, 200) << cleaned.body;
  EXPECT_EQ(cleaned.JSON()["path"], folder_ + "/B_.txt");

  std::filesystem::create_symlink(folder_ + "/zeta", folder_ + "/lien");
  std::filesystem::create_symlink(folder_ + "/absent", folder_ + "/casse");
  Reply list = Get("/list?path=" + folder_);
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> names;
  json listed = list.JSON();
  for (const json& e : listed["entries"]) {
    names.push_back(e["name"]);
    if (e["name"] == "lien") EXPECT_EQ(e.value("dir", false) && e.value("link", false), true);
    if (e["name"] == "casse") EXPECT_EQ(!e.value("dir", true) && e.value("link", false), true);
    if (e["name"] == "a.txt") EXPECT_FALSE(e.contains("link"));
  }
  EXPECT_EQ(list.Keys("/entries/0"), (std::vector<std::string>{"name", "dir", "link", "size", "modified"}));
  // Folders first, then names without regard to case; no temporary file is left.
  EXPECT_EQ(names, (std::vector<std::string>{"lien", "zeta", "a.txt", "B_.txt", "casse"})) << list.body;

  Reply part = Get("/file?path=" + folder_ + "/a.txt", alice_, {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "ouv");
  EXPECT_EQ(part.headers.Get("Content-Disposition"), "attachment; filename=\"a.txt\"");
  EXPECT_EQ(Get("/file?path=" + folder_).JSON()["error"], "ce n'est pas un fichier");
  Reply missing = Get("/file?path=" + folder_ + "/rien");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.JSON()["error"], "fichier ou dossier introuvable");

  int uploads = 0;
  for (const store::AuditEntry& e : srv_->st().ListAudit(100)) {
    if (e.Event != "file.upload") continue;
    ++uploads;
    EXPECT_EQ(e.Details["via"], "sftp");
    EXPECT_EQ(e.Details["target"], "srv-sftp");
    EXPECT_GT(e.Details["session"].get<int64_t>(), 0);
  }
  EXPECT_EQ(uploads, 3);
  End(ws);
}

TEST_F(SFTPTest, OnlyTheTerminalsUserWhileItRuns) {
  const std::string none = "aucune session SSH ouverte pour ce transfert";
  EXPECT_EQ(Get("/list").JSON()["error"], none);
  auto ws = Terminal(alice_);
  // A second terminal with the same id runs without SFTP; the first keeps it.
  auto second = Terminal(bob_);
  Reply other = Get("/list", bob_);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.JSON()["error"], none);
  second.reset();
  EXPECT_EQ(Get("/list").status, 200);

  End(ws);
  Reply gone = Get("/list");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.JSON()["error"], none);
}

// A browser that breaks an upload off, early or with pieces of it in flight:
// a new file leaves nothing, an overwrite leaves the old file as it was.
TEST_F(SFTPTest, ABrokenUploadLeavesNothingBehind) {
  auto ws = Terminal(alice_);
  std::string base = folder_.substr(folder_.rfind('/') + 1);
  ASSERT_EQ(Mkdir({{"dir", Home()}, {"name", base}}).status, 200);
  ASSERT_EQ(Upload("dir=" + folder_ + "&name=a.txt", "ancien").status, 200);

  const std::string some(3 << 20, 'x');
  for (const std::string& query : {"name=a.txt&overwrite=1", "name=b.txt"}) {
    for (size_t sent : {size_t{10}, some.size()}) {
      SCOPED_TRACE(query + " " + std::to_string(sent));
      auto sock = HalfUpload("dir=" + folder_ + "&" + query, 10 << 20, some.substr(0, sent));
      std::this_thread::sleep_for(300ms);
      sock.close();
      WaitEntries(1);
      EXPECT_EQ(Entries(), std::vector<std::string>{"a.txt"});
      EXPECT_EQ(FileText(folder_ + "/a.txt"), "ancien");
    }
  }
  End(ws);
}

// Uploads go out in many pieces at once: each lands at its offset.
TEST_F(SFTPTest, LargeFilesKeepTheirBytesInOrder) {
  auto ws = Terminal(alice_);
  std::string base = folder_.substr(folder_.rfind('/') + 1);
  ASSERT_EQ(Mkdir({{"dir", Home()}, {"name", base}}).status, 200);
  std::string data((5 << 20) + 123, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));

  Reply up = Upload("dir=" + folder_ + "&name=gros.bin", data);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.JSON()["size"], data.size());
  EXPECT_TRUE(FileText(folder_ + "/gros.bin") == data);
  Reply down = Get("/file?path=" + folder_ + "/gros.bin");
  EXPECT_EQ(down.status, 200);
  EXPECT_TRUE(down.body == data);
  Reply part = Get("/file?path=" + folder_ + "/gros.bin", alice_, {{"Range", "bytes=1000001-3500000"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == data.substr(1000001, 2500000));

  std::string other = data.substr(7, 3 << 20);
  ASSERT_EQ(Upload("dir=" + folder_ + "&name=gros.bin&overwrite=1", other).status, 200);
  EXPECT_TRUE(FileText(folder_ + "/gros.bin") == other);
  EXPECT_EQ(Entries(), std::vector<std::string>{"gros.bin"});
  End(ws);
}

// The shell exits while a file is on its way: the terminal's end takes the
// partial file away with the session, whether it had a name of its own or
// the final one.
TEST_F(SFTPTest, ATerminalEndingDuringAnUploadLeavesNoPartialFile) {
  for (std::string overwrite : {"0", "1"}) {
    SCOPED_TRACE("overwrite=" + overwrite);
    std::filesystem::remove_all(folder_);
    auto ws = Terminal(alice_);
    std::string base = folder_.substr(folder_.rfind('/') + 1);
    ASSERT_EQ(Mkdir({{"dir", Home()}, {"name", base}}).status, 200);
    ASSERT_EQ(Upload("dir=" + folder_ + "&name=a.txt", "ancien").status, 200);
    auto sock = HalfUpload("dir=" + folder_ + "&name=" + (overwrite == "1" ? "a.txt" : "b.txt") +
                           "&overwrite=" + overwrite);
    WaitEntries(2);
    ASSERT_EQ(Entries().size(), 2u);
    End(ws);
    EXPECT_EQ(Entries(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(FileText(folder_ + "/a.txt"), "ancien");
    sock.close();
  }
}

// A download of a named pipe never ends on the target: its SFTP server waits
// for a writer. One user's flood of them is refused past the caps, holds no
// other user's terminal, and their own terminal still ends at once.
TEST_F(SFTPTest, AFloodOfStuckDownloadsHoldsNoOneElse) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  // Nothing here waits for a deadline.
  srv_->server().sftp().setReplyLimit(1h);

  auto ws = Terminal(alice_);
  std::string base = folder_.substr(folder_.rfind('/') + 1);
  ASSERT_EQ(Mkdir({{"dir", Home()}, {"name", base}}).status, 200);
  const std::string pipe = folder_ + "/tube";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
  // Whatever happens, a writer at last lets the target's servers go on, and
  // later openings find nothing.
  struct Release {
    std::string path;
    ~Release() {
      int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
      unlink(path.c_str());
      if (fd >= 0) close(fd);
    }
  } release{pipe};

  constexpr int kFlood = 600;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(Send(std::string("GET /api/sftp/") + kTid + "/file?path=" + pipe +
                         " HTTP/1.1\r\nHost: x\r\nCookie: " + alice_ + "\r\n\r\n"));
  }
  ASSERT_TRUE(Until(PipeOpeningWaits));
  // All but the session's share are refused at once; that share waits.
  auto answered = [](const std::vector<int>& fds) {
    return std::count_if(fds.begin(), fds.end(), [](int fd) {
      pollfd p{fd, POLLIN, 0};
      return poll(&p, 1, 0) == 1;
    });
  };
  ASSERT_TRUE(Until([&] { return answered(flood) == kFlood - kMaxSFTPPerSession; })) << answered(flood);
  std::vector<int> waiting;
  for (int fd : flood) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) {
      waiting.push_back(fd);
      continue;
    }
    std::string refusal = Answer(fd, 10s);
    EXPECT_TRUE(refusal.starts_with("HTTP/1.1 429 ")) << refusal;
    EXPECT_EQ(json::parse(refusal.substr(refusal.find("\r\n\r\n") + 4))["error"], kTooManySFTP);
  }

  // Another user's terminal opens while the flood holds the pipe.
  auto other = Terminal(bob_, "ffeeddccbbaa99887766554433221100");
  EXPECT_TRUE(PipeOpeningWaits());
  EXPECT_EQ(answered(waiting), 0);

  // Alice leaves: her access session is closed at once, the stuck calls
  // notwithstanding, and they end with it.
  ws->Send(false, "exit\n");
  while (ws->Read()) {
  }
  ws.reset();
  EXPECT_TRUE(Until(
      [&] {
        for (const store::AccessSession& s : srv_->st().ListAccessSessions(10)) {
          if (s.Username == "alice" && s.EndedAt) return true;
        }
        return false;
      },
      10s));
  for (int fd : waiting) EXPECT_TRUE(Answer(fd, 10s).starts_with("HTTP/1.1 502 "));
  for (int fd : flood) close(fd);
  End(other);
}

// A target whose SFTP server answers the opening and then nothing: each
// request is abandoned at the deadline with its SFTP session, the next one
// opens another, and the terminal on the same connection goes on.
TEST_F(SFTPTest, ATargetThatStopsAnsweringIsLeftAtTheDeadline) {
  srv_->server().sftp().setReplyLimit(1s);
  int64_t mute = AddTarget("muette", std::stoi(Env("KIV_TEST_SSHD_MUTE_PORT")));
  auto ws = Terminal(alice_, kTid, mute);
  for (int i = 0; i < 2; ++i) {
    Reply stuck = Get("/list?path=/tmp");
    EXPECT_EQ(stuck.status, 502);
    EXPECT_EQ(stuck.JSON()["error"], std::string("erreur SFTP : ") + std::string(sshproxy::ErrSFTPTimeout.text));
  }
  // The target's server got the end of its channel.
  EXPECT_TRUE(Until([] { return !MuteServerRuns(); }));

  ws->Send(false, "echo kiv-$((6*7))\n");
  std::string out;
  while (out.find("kiv-42") == std::string::npos) {
    auto m = ws->Read(10s);
    ASSERT_TRUE(m);
    if (!m->text) out += m->data;
  }
  End(ws);
}

TEST_F(SFTPTest, AClosedSessionFailsCleanly) {
  // Before the client: its socket is watched on this io_context.
  boost::asio::io_context io(1);
  sshproxy::Context ctx{std::chrono::steady_clock::now() + 10s, {}};
  sshproxy::Client client =
      sshproxy::Dial(ctx, "127.0.0.1", std::stoi(Env("KIV_TEST_SSHD_PORT")),
                     FileText(Env("KIV_TEST_SSHD_DIR") + "/host_ed25519_key.pub"),
                     Env("KIV_TEST_SSHD_USER"), Env("KIV_TEST_SSHD_PASSWORD"), "", "");
  auto session = std::make_shared<sftpSession>(1, "srv", 2, client.Conn(), io.get_executor(), 10s);
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        std::shared_ptr<sshproxy::SFTPClient> c = session->client();
        std::string real = co_await c->RealPath("/");
        co_await session->close();
        // As the terminal's end does: the channel may still watch the socket
        // for the target's last packets, until the connection closes.
        client.Close();
        co_return real;
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), "/");
  try {
    session->client();
    ADD_FAILURE() << "a closed session gave a client";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "session SFTP fermée");
  }
}

}  // namespace
}  // namespace kiv::api
