// Transfer endpoints through a real HTTP client against a server on loopback,
// over the real transfer manager.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/api/testing.h"
#include "internal/transfer/transfer.h"

namespace kiv::api {
namespace {

using http::testing::Call;
using http::testing::Reply;
using testing::TestServer;

constexpr const char* kTid = "0123456789abcdef0123456789abcdef";

// A server with file transfer on and a limit of 1 MB, its data in a temporary directory. Alice
// owns the one open transfer; Bob is signed in but has none. The transfer is opened directly on
// the manager, so no desktop session is needed.
class TransfersTest : public ::testing::Test {
 protected:
  TransfersTest() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kiv-transfers-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    config::Config cfg = testing::TestConfig();
    cfg.DataDir = dir_;
    cfg.FileTransfer = true;
    cfg.TransferMaxMB = 1;
    ts_.emplace(cfg);
    alice_ = ts_->SignIn("alice");
    bob_ = ts_->SignIn("bob");
    session_ = ts_->server().transfers()->Open(kTid, ts_->st().UserByUsername("alice").ID, "bureau");
    // An arbitrary number that the audit entries must carry.
    session_->AccessID = 77;
  }
  ~TransfersTest() override {
    // The server goes first, since its data lies in the directory removed next.
    ts_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The name is put into the query as it is, so callers percent-encode it themselves. With chunked
  // set the body goes without a declared length, which takes the other path through the size
  // checks.
  Reply Upload(const std::string& name, const std::string& body, bool chunked = false) {
    Call call{"POST", std::string("/api/transfers/") + kTid + "/files?name=" + name,
              {{"X-Kiv-Upload", "1"}, {"Cookie", alice_}}, body, chunked};
    return ts_->Do(call);
  }
  Reply Get(const std::string& target, const std::string& cookie,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Cookie", cookie);
    return ts_->Do(Call{"GET", target, std::move(headers)});
  }

  std::string dir_;
  std::optional<TestServer> ts_;
  std::string alice_, bob_;
  std::shared_ptr<transfer::Session> session_;
};

TEST_F(TransfersTest, UploadListAndDownloadWithARange) {
  Reply up = Upload("rapport.txt", "0123456789");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.JSON()["path"], "rapport.txt");
  EXPECT_EQ(up.JSON()["size"], 10);
  // The same name again does not overwrite: the second file is stored beside the first under a
  // numbered name.
  Reply again = Upload("rapport.txt", "abc", true);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.JSON()["path"], "rapport (2).txt");

  // A file the remote desktop wrote itself counts too.
  std::ofstream(session_->Dir + "/du-bureau.bin") << std::string(100, 'x');
  Reply list = Get(std::string("/api/transfers/") + kTid, alice_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.JSON()["files"].size(), 3u);
  // 10 bytes and 3 bytes uploaded, plus the 100 written directly into the folder.
  EXPECT_EQ(list.JSON()["used"], 113);
  EXPECT_EQ(list.JSON()["max"], 1048576);

  // Both ends of a range are inclusive: bytes 2 to 4 of "0123456789" are "234".
  Reply part = Get(std::string("/api/transfers/") + kTid + "/files?path=rapport.txt", alice_,
                   {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(part.headers.Get("Content-Disposition"), "attachment; filename=\"rapport.txt\"");
  EXPECT_EQ(part.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");

  // The partial download counts as one entry, and its size is the file's 10 bytes, not the 3 that
  // were sent.
  int uploads = 0, downloads = 0;
  for (const store::AuditEntry& e : ts_->st().ListAudit(50)) {
    if (e.Event == "file.upload") ++uploads;
    if (e.Event != "file.download") continue;
    ++downloads;
    EXPECT_EQ(e.Details["target"], "bureau");
    EXPECT_EQ(e.Details["session"], 77);
    EXPECT_EQ(e.Details["file"], "rapport.txt");
    EXPECT_EQ(e.Details["size"], 10);
  }
  EXPECT_EQ(uploads, 2);
  EXPECT_EQ(downloads, 1);
}

TEST_F(TransfersTest, AccentedNameAndInvalidUTF8) {
  // %C3%A9 is "é" in UTF-8. A name outside ASCII comes back in the filename* form,
  // percent-encoded, instead of the quoted one.
  ASSERT_EQ(Upload("%C3%A9t%C3%A9.txt", "x").status, 200);
  Reply r = Get(std::string("/api/transfers/") + kTid + "/files?path=%C3%A9t%C3%A9.txt", alice_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=UTF-8''%C3%A9t%C3%A9.txt");

  // The byte FF never occurs in UTF-8; it is stored as U+FFFD, whose bytes are EF BF BD. The
  // expected literal is split because "b" would otherwise be read as another hex digit of the
  // escape.
  Reply bad = Upload("a%FFb", "y");
  ASSERT_EQ(bad.status, 200) << bad.body;
  EXPECT_EQ(bad.JSON()["path"], "a\xEF\xBF\xBD" "b");
}

TEST_F(TransfersTest, RefusalsAnswerWithTheirReason) {
  const std::string full = "espace de transfert plein (maximum 1 Mo par session)";
  // 1048577 is one byte over the limit of 1048576. The same body is sent twice because the message
  // tells which check refused it: the declared length before reading, or the full space while
  // writing.
  struct Case {
    std::string name, body;
    bool chunked;
    int status;
    std::string error;
  } cases[] = {
      {"gros.bin", std::string(1048577, 'x'), false, 413,
       "fichier trop volumineux (maximum 1 Mo par session)"},
      {"gros.bin", std::string(1048577, 'x'), true, 413, full},
      {"..", "x", false, 400, "nom de fichier invalide"},
      {"", "x", false, 400, "nom de fichier invalide"},
  };
  for (const Case& c : cases) {
    Reply r = Upload(c.name, c.body, c.chunked);
    EXPECT_EQ(r.status, c.status) << c.name << r.body;
    EXPECT_EQ(r.JSON()["error"], c.error);
  }
  // Refused uploads leave neither a file nor used space, including the chunked one that failed
  // partway.
  Reply list = Get(std::string("/api/transfers/") + kTid, alice_);
  EXPECT_EQ(list.JSON()["files"], nlohmann::json::array());
  EXPECT_EQ(list.JSON()["used"], 0);

  // A path leading out of the folder gets the same answer as a missing file.
  Reply missing = Get(std::string("/api/transfers/") + kTid + "/files?path=../../etc/passwd", alice_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.JSON()["error"], "fichier introuvable");
}

TEST_F(TransfersTest, AnotherUsersOrAnEndedTransferIsUnknown) {
  const std::string gone = "aucun transfert en cours pour cette session (la session est-elle ouverte ?)";
  // Bob's request must read exactly like one for an ended transfer, so that it does not reveal
  // Alice's.
  Reply other = Get(std::string("/api/transfers/") + kTid, bob_);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.JSON()["error"], gone);

  ASSERT_EQ(Upload("a.txt", "a").status, 200);
  // The path is copied before the transfer is closed, to check afterwards that closing removed the
  // folder from disk.
  std::string folder = session_->Dir;
  ts_->server().transfers()->Close(session_);
  Reply ended = Get(std::string("/api/transfers/") + kTid, alice_);
  EXPECT_EQ(ended.status, 404);
  EXPECT_EQ(ended.JSON()["error"], gone);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The default test configuration leaves file transfer off, so the server has no transfer manager
// and the handlers must answer before using it.
TEST(TransfersOffTest, EveryEndpointSaysSo) {
  TestServer ts;
  std::string cookie = ts.SignIn("alice");
  EXPECT_EQ(ts.server().transfers(), nullptr);
  for (Call call : {Call{"GET", std::string("/api/transfers/") + kTid},
                    Call{"GET", std::string("/api/transfers/") + kTid + "/files?path=a"},
                    Call{"POST", std::string("/api/transfers/") + kTid + "/files?name=a",
                         {{"X-Kiv-Upload", "1"}}, "a"}}) {
    // The requests are signed in, so the 404 comes from the disabled feature and not from a
    // missing session.
    call.headers.emplace_back("Cookie", cookie);
    Reply r = ts.Do(call);
    EXPECT_EQ(r.status, 404) << call.target;
    EXPECT_EQ(r.JSON()["error"], "transfert de fichiers désactivé");
  }
  EXPECT_EQ(ts.Do(Call{"GET", "/api/me", {{"Cookie", cookie}}}).JSON()["tools"]["file_transfer"], false);
}

}  // namespace
}  // namespace kiv::api
