// The SFTP endpoints over a real terminal session on the sshd peer of
// scripts/peers/sshd (KIV_TEST_SSHD_*), through a real HTTP client.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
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

    store::Target t;
    t.Name = "srv-sftp";
    t.Protocol = "ssh";
    t.Host = "127.0.0.1";
    t.Port = std::stoi(Env("KIV_TEST_SSHD_PORT"));
    t.Username = Env("KIV_TEST_SSHD_USER");
    t.AuthMethod = "password";
    t.HostKey = FileText(Env("KIV_TEST_SSHD_DIR") + "/host_ed25519_key.pub");
    secure::Box box(cfg_.MasterKey);
    std::string password = Env("KIV_TEST_SSHD_PASSWORD");
    target_ = srv_->st().SaveTarget(t, [&](int64_t id) {
      return store::Sealed{box.Seal(password, targetSecretContext(id)), ""};
    });
    alice_ = srv_->SignIn("alice");
    bob_ = srv_->SignIn("bob");
    srv_->st().SetTargetAccess(target_, {.Users = {srv_->st().UserByUsername("alice").ID,
                                                    srv_->st().UserByUsername("bob").ID},
                                          .Groups = {}});
    folder_ = Home() + "/kiv-sftp-" + std::to_string(getpid());
  }
  ~SFTPTest() override {
    srv_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(folder_);
  }

  std::unique_ptr<WSClient> Terminal(const std::string& cookie, const std::string& tid = kTid) {
    auto ws = std::make_unique<WSClient>(
        srv_->address(), "/api/targets/" + std::to_string(target_) + "/ssh?t=" + tid,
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

  // An upload whose browser promises 100 bytes and sends 10, then waits:
  // closing the socket breaks it off.
  boost::asio::ip::tcp::socket HalfUpload(const std::string& query) {
    boost::asio::ip::tcp::socket sock(ioc_);
    std::string host = srv_->address().substr(0, srv_->address().rfind(':'));
    std::string port = srv_->address().substr(srv_->address().rfind(':') + 1);
    boost::asio::connect(sock, boost::asio::ip::tcp::resolver(ioc_).resolve(host, port));
    std::string request = std::string("POST /api/sftp/") + kTid + "/file?" + query +
                          " HTTP/1.1\r\nHost: " + srv_->address() + "\r\nCookie: " + alice_ +
                          "\r\nX-Kiv-Upload: 1\r\nContent-Length: 100\r\n\r\n0123456789";
    boost::asio::write(sock, boost::asio::buffer(request));
    return sock;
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

TEST_F(SFTPTest, ABrokenOverwriteKeepsTheFileItWasToReplace) {
  auto ws = Terminal(alice_);
  std::string base = folder_.substr(folder_.rfind('/') + 1);
  ASSERT_EQ(Mkdir({{"dir", Home()}, {"name", base}}).status, 200);
  ASSERT_EQ(Upload("dir=" + folder_ + "&name=a.txt", "ancien").status, 200);

  auto sock = HalfUpload("dir=" + folder_ + "&name=a.txt&overwrite=1");
  std::this_thread::sleep_for(300ms);
  sock.close();
  WaitEntries(1);
  EXPECT_EQ(Entries(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(FileText(folder_ + "/a.txt"), "ancien");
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

TEST_F(SFTPTest, AClosedSessionFailsCleanly) {
  sshproxy::Context ctx{std::chrono::steady_clock::now() + 10s, {}};
  sshproxy::Client client =
      sshproxy::Dial(ctx, "127.0.0.1", std::stoi(Env("KIV_TEST_SSHD_PORT")),
                     FileText(Env("KIV_TEST_SSHD_DIR") + "/host_ed25519_key.pub"),
                     Env("KIV_TEST_SSHD_USER"), Env("KIV_TEST_SSHD_PASSWORD"), "", "");
  sftpSession session(1, "srv", 2, client.Conn());
  std::string real = session.Run([](sftp_session c) {
    char* p = sftp_canonicalize_path(c, "/");
    std::string out = p;
    ssh_string_free_char(p);
    return out;
  });
  EXPECT_EQ(real, "/");
  session.close();
  try {
    session.Run([](sftp_session) {});
    ADD_FAILURE() << "a closed session ran a request";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "session SFTP fermée");
  }
}

}  // namespace
}  // namespace kiv::api
