// The desktop WebSocket end to end: a real WebSocket client speaking RFB as a
// browser's viewer would, the API server over a fresh database, and the Xvnc
// peers of scripts/peers/vnc (KIV_TEST_VNC_*). Rows, audit rows and
// recordings are read back as stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/api/relay.h"
#include "internal/api/server.h"
#include "internal/api/targets.h"
#include "internal/api/testing.h"
#include "internal/auth/auth.h"
#include "internal/base/harness.h"
#include "internal/http/wsclient.h"
#include "internal/rdp/rdp.h"
#include "internal/recording/recording.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::TestServer;
using http::testing::WSClient;
using harness::Env;

uint32_t U32(std::string_view b) {
  auto at = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[i])); };
  return at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);
}

std::string BE32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The server's binary messages as one byte stream, as the viewer reads them.
class Viewer {
 public:
  explicit Viewer(std::unique_ptr<WSClient> ws) : ws_(std::move(ws)) {}

  std::string Take(size_t n) {
    while (buf_.size() < n) {
      auto m = ws_->Read();
      if (!m) throw Error("fin de la connexion avant " + std::to_string(n) + " octets");
      EXPECT_FALSE(m->text);
      buf_ += m->data;
      received_ += m->data;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  void Send(std::string_view bytes) { ws_->Send(false, bytes); }
  WSClient& ws() { return *ws_; }
  // Every byte the server sent after the opening (from the ServerInit on),
  // taken or not.
  const std::string& received() const { return received_; }

  // The opening up to the security types: their list, or the refusal's reason.
  std::pair<std::string, std::string> Opening() {
    EXPECT_EQ(Take(12), "RFB 003.008\n");
    Send("RFB 003.008\n");
    std::string types = Take(1);
    if (types[0] != 0) return {Take(uint8_t(types[0])), ""};
    return {"", Take(U32(Take(4)))};
  }

  // The whole opening with None, ClientInit; returns the ServerInit.
  std::string Connect() {
    auto [types, reason] = Opening();
    EXPECT_EQ(types, std::string(1, '\x01')) << reason;
    Send(std::string(1, '\x01'));
    EXPECT_EQ(U32(Take(4)), 0u);
    received_ = buf_;
    Send(std::string(1, '\x01'));
    std::string init = Take(24);
    return init + Take(U32(init.substr(20)));
  }

 private:
  std::unique_ptr<WSClient> ws_;
  std::string buf_, received_;
};

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[65536];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p != nullptr) pclose(p);
  return out;
}

// An Xvnc of the test's own, without authentication (scripts/peers/vnc
// desktop): viewers of one Xvnc share its clipboard, so a test that uses the
// clipboard never shares its desktop. Its clipboard is read and set with
// xclip.
class OwnDesktop {
 public:
  explicit OwnDesktop(std::string dir) : dir_(std::move(dir)) {
    std::istringstream lines(Capture(kPeers + " desktop " + dir_));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("KIV_TEST_VNC_DESKTOP_PORT=", 0) == 0) port = std::stoi(line.substr(26));
      if (line.rfind("KIV_TEST_VNC_DESKTOP_DISPLAY=", 0) == 0) display = line.substr(29);
    }
  }
  ~OwnDesktop() { Capture(kPeers + " stop " + dir_); }

  std::string Clipboard() const {
    return Capture("DISPLAY=:" + display +
                   " timeout 10 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null");
  }
  void SetClipboard(const std::string& text) const {
    std::ofstream(dir_ + "/clip.txt", std::ios::binary) << text;
    // xclip stays behind as the selection's owner: it must not hold our pipes.
    Capture("DISPLAY=:" + display + " xclip -i -selection clipboard < " + dir_ +
            "/clip.txt >/dev/null 2>&1");
  }

  int port = 0;
  std::string display;

 private:
  inline static const std::string kPeers = KIV_SOURCE_DIR "/scripts/peers/vnc";
  std::string dir_;
};

template <class F>
bool Eventually(F check) {
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    if (check()) return true;
  }
  return check();
}

std::string CutText(const std::string& latin1) {
  return std::string("\x06\x00\x00\x00", 4) + BE32(static_cast<uint32_t>(latin1.size())) + latin1;
}

std::string Latin1ToUtf8(const std::string& latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c >= 0x80) out += char(0xC0 | c >> 6);
    out += c >= 0x80 ? char(0x80 | (c & 0x3F)) : char(c);
  }
  return out;
}

// A full FramebufferUpdateRequest of a 1024×768 desktop.
const std::string kUpdateRequest{"\x03\x00\x00\x00\x00\x00\x04\x00\x03\x00", 10};

class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() {
    char tmpl[] = "/tmp/kiv-desktop-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~DesktopTest() override {
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Start(std::function<void(config::Config&)> adjust = nullptr) {
    cfg_ = testing::TestConfig();
    cfg_.DataDir = dir_;
    cfg_.RecordVNC = true;
    if (adjust) adjust(cfg_);
    srv_ = std::make_unique<TestServer>(cfg_);
    srv_->server().relays().periods = {.supervise = 300ms, .flush = 100ms};
  }

  store::Store& st() { return srv_->st(); }

  // A VNC target on the Xvnc peer with a password (or on another Xvnc),
  // sealed as the target endpoints seal it.
  int64_t AddTarget(const std::string& name, const std::string& password, int port = 0) {
    store::Target t;
    t.Name = name;
    t.Protocol = "vnc";
    t.Host = "127.0.0.1";
    t.Port = port != 0 ? port : std::stoi(Env("KIV_TEST_VNC_PORT"));
    t.AuthMethod = "password";
    secure::Box box(cfg_.MasterKey);
    return st().SaveTarget(t, [&](int64_t id) {
      return store::Sealed{box.Seal(password, targetSecretContext(id)), ""};
    });
  }

  // An RDP target that the fake bridges stand in for, sealed as the target
  // endpoints seal it.
  int64_t AddRDPTarget(const std::string& password) {
    store::Target t;
    t.Name = "windows";
    t.Protocol = "rdp";
    t.Host = "rdp.example";
    t.Port = 3389;
    t.Username = "bob";
    t.AuthMethod = "password";
    t.HostKey = "AA:BB";
    t.Layout = "fr";
    secure::Box box(cfg_.MasterKey);
    return st().SaveTarget(t, [&](int64_t id) {
      return store::Sealed{box.Seal(password, targetSecretContext(id)), ""};
    });
  }

  Viewer Open(int64_t target, const std::string& cookie) {
    auto ws = std::make_unique<WSClient>(
        srv_->address(), "/api/targets/" + std::to_string(target) + "/vnc",
        std::vector<std::pair<std::string, std::string>>{
            {"Cookie", cookie},
            {"Origin", "http://" + srv_->address()},
            {"Sec-WebSocket-Protocol", "binary"}});
    EXPECT_EQ(ws->protocol(), "binary");
    return Viewer(std::move(ws));
  }

  // A bridge that writes its parameter line to dir_/params, runs
  // before_ready, then opens RFB without security and echoes what follows.
  std::string FakeBridge(const std::string& before_ready = "") {
    const std::string bridge = dir_ + "/kiv-rdp";
    std::ofstream(bridge) << "#!/bin/sh\n"
                          << "read line; printf '%s\\n' \"$line\" > " << dir_ << "/params\n"
                          << before_ready
                          << "echo '{\"status\":\"ready\"}' >&2\n"
                          << "printf 'RFB 003.008\\n'; head -c 12 >/dev/null\n"
                          << "printf '\\001\\001'; head -c 1 >/dev/null\n"
                          << "printf '\\000\\000\\000\\000'\n"
                          << "exec cat\n";
    chmod(bridge.c_str(), 0755);
    return bridge;
  }

  // A desktop recording read back whole: its header line and its frames'
  // bytes end to end.
  std::pair<json, std::string> Recorded(const store::AccessSession& s) {
    EXPECT_TRUE(s.HasRecording);
    std::string path = st().AccessSessionByID(s.ID).RecordingPath;
    recording::Reader r = recording::Reader::Open(path, s.ID, secure::Box(cfg_.MasterKey));
    EXPECT_EQ(r.Status(), nullptr);
    std::string data;
    char buf[65536];
    while (size_t n = r.Read(buf)) data.append(buf, n);
    EXPECT_TRUE(data.starts_with("KIVVNC1\n"));
    size_t eol = data.find('\n', 8);
    if (eol == std::string::npos) return {};
    std::string stream;
    for (size_t off = eol + 1; off + 8 <= data.size();) {
      uint32_t len = U32(data.substr(off + 4, 4));
      EXPECT_GE(len, 1u);
      stream += data.substr(off + 8, len);
      off += 8 + len;
    }
    return {json::parse(data.substr(8, eol - 8)), stream};
  }

  void Settled() {
    ASSERT_TRUE(srv_->server().relays().WaitEmpty(std::chrono::steady_clock::now() + 20s));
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
};

TEST_F(DesktopTest, RelaysTheDesktopAndRecordsItFromServerInit) {
  Start();
  int64_t target = AddTarget("bureau-1", Env("KIV_TEST_VNC_PASSWORD"));
  std::string cookie = srv_->SignIn("alice", true);
  Viewer v = Open(target, cookie);

  std::string init = v.Connect();
  EXPECT_EQ(U32(init.substr(0, 4)), 1024u << 16 | 768u);
  EXPECT_EQ(init.substr(24), "kiv-test");

  v.Send(kUpdateRequest);
  EXPECT_EQ(v.Take(1), std::string(1, '\x00'));  // FramebufferUpdate
  v.ws().Close();
  Settled();

  auto sessions = st().ListAccessSessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  const store::AccessSession& s = sessions[0];
  EXPECT_EQ(s.Protocol, "vnc");
  EXPECT_EQ(s.EndReason, std::string(kEndBrowser));
  EXPECT_EQ(s.BytesIn, 1 + 10);
  EXPECT_GT(s.BytesOut, int64_t(init.size()));
  ASSERT_TRUE(s.HasRecording);

  auto start = Audit("vnc.session_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].Details["session"], s.ID);
  EXPECT_EQ(start[0].Details["recorded"], true);
  EXPECT_EQ(start[0].Details["clipboard"], true);
  EXPECT_EQ(start[0].Details["file_transfer"], false);
  auto end = Audit("vnc.session_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].Details["reason"], std::string(kEndBrowser));

  // The recording reads back whole: the signature, the header, then frames
  // whose bytes begin with the target's ServerInit.
  auto [header, stream] = Recorded(s);
  EXPECT_EQ(header["title"], "alice@bureau-1");
  EXPECT_TRUE(stream.starts_with(init));
  EXPECT_EQ(int64_t(stream.size()), s.BytesOut);
}

TEST_F(DesktopTest, WrongStoredPasswordIsRefusedInsideTheOpening) {
  Start();
  int64_t target = AddTarget("bureau-2", "mauvais!");
  Viewer v = Open(target, srv_->SignIn("bob", true));
  auto [types, reason] = v.Opening();
  EXPECT_EQ(types, "");
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(reason.find("authentification"), std::string::npos) << reason;
  Settled();

  EXPECT_TRUE(st().ListAccessSessions(10).empty());
  auto failed = Audit("vnc.connect_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Details["target"], "bureau-2");
}

// ClientCutText from the browser reaches the target only with the clipboard
// on; the byte count shows what was forwarded.
TEST_F(DesktopTest, ClipboardOffDropsTheBrowsersCutText) {
  const std::string cut = std::string("\x06\x00\x00\x00", 4) + BE32(5) + "hello";
  for (bool clipboard : {true, false}) {
    SCOPED_TRACE(clipboard);
    Start([&](config::Config& c) {
      c.Clipboard = clipboard;
      c.RecordVNC = false;
    });
    int64_t target = AddTarget("bureau-3", Env("KIV_TEST_VNC_PASSWORD"));
    Viewer v = Open(target, srv_->SignIn("carol", true));
    v.Connect();
    v.Send(cut + kUpdateRequest);
    EXPECT_EQ(v.Take(1), std::string(1, '\x00'));
    v.ws().Close();
    Settled();

    auto sessions = st().ListAccessSessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0].HasRecording);
    EXPECT_EQ(sessions[0].BytesIn, int64_t(1 + (clipboard ? cut.size() : 0) + kUpdateRequest.size()));
    EXPECT_EQ(Audit("vnc.session_start").at(0).Details["clipboard"], clipboard);
    srv_.reset();
  }
}

// The target's own clipboard, plain form (ISO 8859-1) both ways, crosses
// only with the clipboard on. With it off, the target never hears that the
// viewer has the extended clipboard, so it never offers it, and its cut text
// never reaches the viewer nor the recording, whose frames hold exactly what
// the viewer got; the desktop goes on.
TEST_F(DesktopTest, ClipboardWithTheTargetsOwnClipboard) {
  OwnDesktop desk(dir_ + "/xvnc");
  ASSERT_NE(desk.port, 0);
  std::string long_text;
  for (int i = 0; long_text.size() < 100000; ++i) long_text += i % 7 ? char('a' + i % 26) : '\xE9';
  for (bool clipboard : {true, false}) {
    SCOPED_TRACE(clipboard);
    Start([&](config::Config& c) { c.Clipboard = clipboard; });
    int64_t target = AddTarget("bureau-6", "", desk.port);
    desk.SetClipboard("avant");
    Viewer v = Open(target, srv_->SignIn("henri", true));
    v.Connect();
    // Raw, and the extended clipboard.
    v.Send(std::string("\x02\x00\x00\x02", 4) + BE32(0) + BE32(0xC0A1E5CE));
    if (clipboard) {
      std::string caps = v.Take(8);
      EXPECT_EQ(caps[0], '\x03');
      v.Take(0u - U32(caps.substr(4)));  // the target's capabilities
      v.Send(std::string("\x02\x00\x00\x01", 4) + BE32(0));  // plain from here on
    }
    for (const std::string& text : {std::string("\xE9t\xE9 \xA4"), long_text}) {
      v.Send(CutText(text));
      const std::string utf8 = Latin1ToUtf8(text);
      if (clipboard) {
        EXPECT_TRUE(Eventually([&] { return desk.Clipboard() == utf8; })) << text.size();
      } else {
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(desk.Clipboard(), "avant");
      }
    }
    desk.SetClipboard("\xC3\xA9\xE2\x82\xAC\nfin");
    if (clipboard) {
      std::string header = v.Take(8);
      EXPECT_EQ(header[0], '\x03');
      EXPECT_EQ(v.Take(U32(header.substr(4))), "\xE9?\nfin");
    } else {
      EXPECT_TRUE(v.ws().Quiet(1500ms));
      v.Send(std::string("\x03\x00\x00\x00\x00\x00\x00\x01\x00\x01", 10));  // one pixel
      EXPECT_EQ(v.Take(4), std::string("\x00\x00\x00\x01", 4));
      EXPECT_EQ(v.Take(12), std::string("\0\0\0\0\0\x01\0\x01\0\0\0\0", 12));  // Raw
      v.Take(4);
      EXPECT_TRUE(v.ws().Quiet(1500ms));
    }
    v.ws().Close();
    Settled();
    auto sessions = st().ListAccessSessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    auto [header, stream] = Recorded(sessions[0]);
    EXPECT_EQ(stream, v.received());
    EXPECT_EQ(int64_t(stream.size()), sessions[0].BytesOut);
    EXPECT_EQ(stream.find("fin") != std::string::npos, clipboard);
    srv_.reset();
  }
}

// With the clipboard off, a target that sends a message that cannot be
// framed has its session ended: nothing of that message reaches the viewer.
TEST_F(DesktopTest, ClipboardOffEndsTheSessionOfATargetThatCannotBeFramed) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string init = BE32(1024u << 16 | 768u) +
                           std::string("\x20\x18\0\x01\0\xff\0\xff\0\xff\x10\x08\0\0\0\0", 16) +
                           BE32(0);
  std::thread target([&] {
    asio::ip::tcp::socket s = acceptor.accept();
    char buf[12];
    boost::system::error_code ec;
    asio::write(s, asio::buffer("RFB 003.008\n", 12), ec);
    asio::read(s, asio::buffer(buf, 12), ec);
    asio::write(s, asio::buffer("\x01\x01", 2), ec);  // None
    asio::read(s, asio::buffer(buf, 1), ec);
    asio::write(s, asio::buffer("\0\0\0\0", 4), ec);
    asio::read(s, asio::buffer(buf, 1), ec);  // ClientInit
    asio::write(s, asio::buffer(init + "\x04\0\0\0"), ec);  // no server message has type 4
    asio::read(s, asio::buffer(buf, 1), ec);  // until the server lets go
  });
  Start([](config::Config& c) { c.Clipboard = false; });
  int64_t id = AddTarget("bureau-7", "", acceptor.local_endpoint().port());
  Viewer v = Open(id, srv_->SignIn("ines", true));
  auto [types, reason] = v.Opening();
  ASSERT_EQ(types, std::string(1, '\x01')) << reason;
  v.Send(std::string(1, '\x01'));
  EXPECT_EQ(U32(v.Take(4)), 0u);
  v.Send(std::string(1, '\x01'));
  std::string got;
  while (auto m = v.ws().Read()) got += m->data;
  target.join();
  EXPECT_TRUE(init.starts_with(got));  // the ServerInit when it came alone
  Settled();
  EXPECT_EQ(st().ListAccessSessions(1).at(0).EndReason, std::string(kEndTargetLost));
}

// A viewer that stalls in the RFB opening holds nothing: the opening is cut
// at its limit, and the checks of the web session and the right run from the
// upgrade on, so a sign-out or a withdrawn grant ends it too.
TEST_F(DesktopTest, AStalledOpeningIsCutAtItsLimitOrByTheChecks) {
  struct Case {
    std::string name;
    std::function<void(int64_t target, const std::string& user)> act;
    std::string_view reason;
    bool limited;  // the opening's limit is short; otherwise the checks end it
  };
  const Case cases[] = {
      {"limite de l'ouverture", nullptr, kEndBrowser, true},
      {"accès retiré",
       [this](int64_t target, const std::string&) { st().SetTargetAccess(target, {}); },
       kEndAccessWithdrawn, false},
      {"déconnexion",
       [this](int64_t, const std::string& user) { st().DeleteSession(auth::HashToken("jeton-" + user)); },
       kEndWebSession, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    srv_->server().relays().periods = {
        .supervise = c.limited ? 1h : 300ms, .flush = 100ms, .opening = c.limited ? 500ms : 1h};
    int64_t target = AddTarget("bureau-5", Env("KIV_TEST_VNC_PASSWORD"));
    std::string cookie = srv_->SignIn("erin", false);
    st().SetTargetAccess(target, {.Users = {st().UserByUsername("erin").ID}, .Groups = {}});
    Viewer v = Open(target, cookie);
    EXPECT_EQ(v.Take(12), "RFB 003.008\n");  // and never answered
    if (c.act) c.act(target, "erin");
    std::optional<WSClient::Message> m = v.ws().Read(20s);
    EXPECT_FALSE(m.has_value());  // cut by the server
    Settled();
    auto sessions = st().ListAccessSessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].EndReason, std::string(c.reason));
    EXPECT_TRUE(Audit("vnc.session_start").empty());
    srv_.reset();
  }
}

TEST_F(DesktopTest, ATextMessageEndsTheSession) {
  Start();
  int64_t target = AddTarget("bureau-4", Env("KIV_TEST_VNC_PASSWORD"));
  Viewer v = Open(target, srv_->SignIn("dave", true));
  v.Connect();
  v.ws().Send(true, "bonjour");
  while (v.ws().Read()) {
  }
  EXPECT_EQ(v.ws().close_code(), 1000);
  Settled();
  EXPECT_EQ(st().ListAccessSessions(1).at(0).EndReason, std::string(kEndBrowser));
}

// An RDP target through a bridge written as a shell script: it keeps its
// parameter line, answers the RFB opening without password, then echoes.
TEST_F(DesktopTest, RDPTargetThroughTheBridge) {
  const std::string bridge = FakeBridge();
  Start([&](config::Config& c) {
    c.RDPBridge = bridge;
    c.Clipboard = false;
  });
  int64_t id = AddRDPTarget("mot-de-passe");
  auto ws = std::make_unique<WSClient>(
      srv_->address(), "/api/targets/" + std::to_string(id) + "/vnc?w=100&h=5000",
      std::vector<std::pair<std::string, std::string>>{
          {"Cookie", srv_->SignIn("frank", true)}, {"Origin", "http://" + srv_->address()}});
  Viewer v(std::move(ws));
  auto [types, reason] = v.Opening();
  ASSERT_EQ(types, std::string(1, '\x01')) << reason;
  v.Send(std::string(1, '\x01'));
  EXPECT_EQ(U32(v.Take(4)), 0u);
  // The clipboard filter is not used for RDP: a ClientCutText passes.
  const std::string cut = std::string("\x01\x06\x00\x00\x00", 5) + BE32(2) + "hi";
  v.Send(cut);
  EXPECT_EQ(v.Take(cut.size()), cut);
  v.ws().Close();
  Settled();

  std::ifstream in(dir_ + "/params");
  std::stringstream text;
  text << in.rdbuf();
  json p = json::parse(text.str());
  EXPECT_EQ(p["host"], "rdp.example");
  EXPECT_EQ(p["username"], "bob");
  EXPECT_EQ(p["password"], "mot-de-passe");
  EXPECT_EQ(p["width"], 640);
  EXPECT_EQ(p["height"], 2160);
  EXPECT_EQ(p["fingerprint"], "AA:BB");
  EXPECT_EQ(p["layout"], "fr");
  EXPECT_EQ(p["title"], "frank → windows");
  EXPECT_EQ(p["clipboard"], false);
  EXPECT_FALSE(p.contains("drive_dir"));

  auto sessions = st().ListAccessSessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Protocol, "rdp");
  EXPECT_EQ(sessions[0].BytesIn, int64_t(cut.size()));
  auto start = Audit("rdp.session_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].Details["file_transfer"], false);
  EXPECT_EQ(Audit("rdp.session_end").size(), 1u);
}

// The transfer folder exists from the dial on, but the transfer endpoints
// reach it only once the session's row exists: what they do is audited with
// that session.
TEST_F(DesktopTest, RDPTransferFolderOnlyOnceTheSessionExists) {
  const std::string bridge =
      FakeBridge("while [ ! -e " + dir_ + "/go ]; do sleep 0.05; done\n");
  Start([&](config::Config& c) {
    c.RDPBridge = bridge;
    c.FileTransfer = true;
    c.TransferMaxMB = 3;
  });
  int64_t id = AddRDPTarget("x");
  const std::string tid = "00112233445566778899aabbccddeeff";
  const std::string cookie = srv_->SignIn("hugo", true);
  auto ws = std::make_unique<WSClient>(
      srv_->address(), "/api/targets/" + std::to_string(id) + "/vnc?t=" + tid,
      std::vector<std::pair<std::string, std::string>>{
          {"Cookie", cookie}, {"Origin", "http://" + srv_->address()}});
  Viewer v(std::move(ws));
  auto call = [&](const std::string& method, const std::string& target) {
    return srv_->Do(http::testing::Call{method, target, {{"Cookie", cookie}, {"X-Kiv-Upload", "1"}}, "contenu"});
  };
  const std::string folder = dir_ + "/transfers/" + tid;

  // The bridge is being dialled with the folder as its drive.
  for (int i = 0; i < 400 && !std::filesystem::exists(dir_ + "/params"); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  json p = json::parse(std::ifstream(dir_ + "/params"));
  EXPECT_EQ(p["drive_dir"], folder);
  EXPECT_EQ(p["drive_max_mb"], 3);
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  for (const char* method : {"GET", "POST"}) {
    http::testing::Reply r = call(method, std::string(method) == "GET" ? "/api/transfers/" + tid
                                                                  : "/api/transfers/" + tid + "/files?name=a.txt");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.JSON()["error"], "aucun transfert en cours pour cette session (la session est-elle ouverte ?)");
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  std::ofstream(dir_ + "/go").close();
  auto [types, reason] = v.Opening();
  ASSERT_EQ(types, std::string(1, '\x01')) << reason;
  v.Send(std::string(1, '\x01'));
  EXPECT_EQ(U32(v.Take(4)), 0u);
  EXPECT_EQ(call("POST", "/api/transfers/" + tid + "/files?name=a.txt").status, 200);
  EXPECT_EQ(call("GET", "/api/transfers/" + tid).JSON()["files"].size(), 1u);
  v.ws().Close();
  Settled();

  auto sessions = st().ListAccessSessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  auto uploads = Audit("file.upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Details["session"], sessions[0].ID);
  EXPECT_EQ(Audit("rdp.session_start")[0].Details["file_transfer"], true);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(DesktopTest, RDPTargetWithoutBridgeIsRefused) {
  Start([&](config::Config& c) { c.RDPBridge = dir_ + "/absent"; });
  int64_t id = AddRDPTarget("x");
  Viewer v = Open(id, srv_->SignIn("gina", true));
  auto [types, reason] = v.Opening();
  EXPECT_EQ(types, "");
  // Latin-1 on the wire: "é" is the byte 0xE9.
  std::string latin1;
  for (char c : std::string(rdp::ErrBridgeNotFound.text)) {
    if (c == '\xc3') continue;
    latin1 += c == '\xa9' ? '\xe9' : c;
  }
  EXPECT_EQ(reason, latin1);
  Settled();
  EXPECT_EQ(Audit("rdp.connect_failed").size(), 1u);
  EXPECT_TRUE(st().ListAccessSessions(10).empty());
}

TEST_F(DesktopTest, OnlyDesktopTargets) {
  Start();
  store::Target t;
  t.Name = "shell";
  t.Protocol = "ssh";
  t.Host = "127.0.0.1";
  t.Port = 22;
  t.AuthMethod = "password";
  int64_t id = st().SaveTarget(t, [](int64_t) { return store::Sealed{}; });
  http::testing::Reply r = srv_->Do({.target = "/api/targets/" + std::to_string(id) + "/vnc",
                               .headers = {{"Cookie", srv_->SignIn("erin", true)}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "cette cible n'est pas un bureau à distance");
}

}  // namespace
}  // namespace kiv::api
