// GET/POST /api/sftp/{tid}/...: the target's files over the SSH connection of
// the caller's running terminal, as the target user.
#include "internal/api/sftp_session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/auth/auth.h"
#include "internal/base/log.h"
#include "internal/http/download.h"
#include "internal/http/respond.h"
#include "internal/sshproxy/sftp.h"
#include "internal/store/store.h"
#include "internal/transfer/transfer.h"

namespace kiv::api {

using http::Content;
using http::Request;
using http::Response;
using http::serveDownload;
using http::writeError;
using http::writeJSON;
using sshproxy::SFTPClient;

namespace {

// Serves browsing, download, upload and folder creation on an SSH target, through a client that
// belongs to a registered terminal session. The terminal registers that session with openSFTP and
// runs the closure it gets back to end it. Each handler first awaits sftpFor, which finds the
// session, takes a place in two caps and waits for the client; a null result means the error
// response is already written. Failures of the target are kept in an exception_ptr and answered
// after the try block, because C++ forbids co_await inside a catch handler. Successful changes and
// accepted downloads are audited.
constexpr size_t kMaxEntries = 5000;
constexpr size_t kMaxMkdirBody = 4096;
// Pieces of a file in flight, each way: what one transfer holds in memory.
constexpr size_t kWindow = 64;
constexpr size_t kBodyPiece = 4 * sshproxy::kSFTPPiece;
constexpr auto kSFTPDeadline = std::chrono::hours(6);

// Expects dir as cleanRemotePath returns it, without a trailing slash except for the root: "/" and
// "a" give "/a", "/srv" and "a" give "/srv/a".
std::string Join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

std::chrono::system_clock::time_point MTime(const sshproxy::SFTPAttrs& a) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(a.mtime));
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  // Two hex digits per byte, high half first: 0xaf adds "a" then "f", so 8 bytes make 16
  // characters, none of which needs escaping in a file name.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Rethrows err to get the exception's type back, so err must not be null. A missing file becomes
// 404 and a refused permission 403; other failures become 502 with their own text.
void sftpError(Response& res, const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    if (Is(e, sshproxy::ErrSFTPNoSuchFile)) {
      writeError(res, 404, sshproxy::ErrSFTPNoSuchFile.text);
    } else if (Is(e, sshproxy::ErrSFTPPermission)) {
      writeError(res, 403, sshproxy::ErrSFTPPermission.text);
    } else {
      writeError(res, 502, std::string("erreur SFTP : ") + e.what());
    }
  }
}

// Whether path exists, its final link not followed.
asio::awaitable<bool> Exists(std::shared_ptr<SFTPClient> c, std::string path) {
  // Any failure counts as absent, a refused permission or a lost connection included. Callers
  // therefore rely on the error of the real operation, not on this answer, for the cause.
  try {
    co_await c->LStat(std::move(path));
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

// Closes a handle whose answer does not matter any more.
asio::awaitable<void> CloseQuietly(std::shared_ptr<SFTPClient> c, std::string handle) {
  try {
    co_await c->Close(std::move(handle));
  } catch (const std::exception&) {
  }
}

}  // namespace

// What an SFTP request holds until it ends (for a download, until its last
// byte is sent): its places in the caps and its session's client.
struct sftpCall {
  std::shared_ptr<sftpSession> session;
  std::shared_ptr<SFTPClient> client;
  http::userLimiter::Slot user;
  http::userLimiter::Slot here;
};

namespace {

// The unnamed first parameter is there to be held: a coroutine keeps its parameters in its frame,
// so the places in the caps stay taken while a read is waiting for the target.
asio::awaitable<size_t> ReadFrom(std::shared_ptr<sftpCall>, std::shared_ptr<sshproxy::SFTPReader> reader,
                                 uint64_t offset, std::span<char> buf) {
  co_return co_await reader->ReadAt(offset, buf);
}

}  // namespace

// The returned closure can be called in every case. It removes the id only when this call
// registered it: a second terminal with an id already in use gets the empty closure, so its end
// does not close the first terminal's session.
std::function<asio::awaitable<void>()> Server::openSFTP(const Request& req, const sshproxy::Client& client,
                                                        const std::string& target, int64_t access_id,
                                                        asio::any_io_executor ex) {
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  std::string id = req.Query("t");
  if (!cfg_.FileTransfer || !transfer::ValidID(id)) return nothing;
  auto session = std::make_shared<sftpSession>(identity(req).User.ID, target, access_id, client.Conn(),
                                               std::move(ex), sftp_->replyLimit());
  if (!sftp_->add(id, session)) return nothing;
  return [this, id] { return sftp_->remove(id); };
}

asio::awaitable<std::shared_ptr<sftpCall>> Server::sftpFor(Request& req, Response& res) {
  int64_t user = identity(req).User.ID;
  // A session of another user gives the same null, and so the same 404, as an unknown id: the
  // answer does not reveal that the id is in use.
  auto session = sftp_->get(req.PathValue("tid"), user);
  if (!session) {
    writeError(res, 404, "aucune session SSH ouverte pour ce transfert");
    co_return nullptr;
  }
  // The user's place is taken before the session's, and both must be had. With 8 requests running
  // on one terminal a ninth is refused there, though the user may still have 8 places for other
  // terminals. On refusal, mine goes out of scope and gives its place back.
  std::optional<http::userLimiter::Slot> mine = sftp_->users().Take(user);
  std::optional<http::userLimiter::Slot> here = mine ? session->admit() : std::nullopt;
  if (!here) {
    writeError(res, 429, kTooManySFTP);
    co_return nullptr;
  }
  std::shared_ptr<SFTPClient> client;
  try {
    // The session was found above, but its terminal may have ended since; client() then throws,
    // and the caller gets the same 404 as for an unknown id.
    client = session->client();
  } catch (const Error&) {
    writeError(res, 404, "aucune session SSH ouverte pour ce transfert");
    co_return nullptr;
  }
  bool ready = true;
  try {
    // The client may have just been started, so its opening is awaited here, with both places
    // already held: requests waiting for a slow target count towards the caps.
    co_await client->Ready();
  } catch (const std::exception&) {
    ready = false;
  }
  if (!ready) {
    writeError(res, 502, ErrSFTPUnavailable.text);
    co_return nullptr;
  }
  co_return std::make_shared<sftpCall>(sftpCall{session, client, std::move(*mine), std::move(*here)});
}

asio::awaitable<void> Server::handleSFTPList(Request& req, Response& res) {
  auto call = co_await sftpFor(req, res);
  if (!call) co_return;
  std::shared_ptr<SFTPClient> c = call->client;
  struct Entry {
    std::string name;
    bool dir = false, link = false;
    int64_t size = 0;
    std::chrono::system_clock::time_point modified;
  };
  std::string path = req.Query("path");
  std::vector<Entry> entries;
  bool truncated = false;
  std::exception_ptr failure;
  try {
    if (path.empty()) {
      // Without a path the listing starts where the target resolves ".", normally the user's home;
      // if that fails, the root is listed rather than an error returned.
      try {
        path = co_await c->RealPath(".");
      } catch (const std::exception&) {
        path = "/";
      }
    }
    path = cleanRemotePath(path);
    std::string dir = co_await c->OpenDir(path);
    // The inner try keeps a reading error until the folder handle has been closed, so the handle
    // is given back after success, truncation and failure alike.
    try {
      while (!truncated) {
        std::vector<sshproxy::SFTPEntry> batch = co_await c->ReadDir(dir);
        // An empty batch is the end of the folder. A batch holding only "." and ".." is not empty,
        // so reading goes on after it.
        if (batch.empty()) break;
        for (const sshproxy::SFTPEntry& a : batch) {
          if (a.name == "." || a.name == "..") continue;
          // Tested before the entry is added: a folder of exactly 5000 entries is complete, and
          // only a 5001st sets truncated. The break leaves the for loop, then the while condition
          // ends the reading.
          if (entries.size() == kMaxEntries) {
            truncated = true;
            break;
          }
          Entry e{.name = a.name,
                  .dir = a.attrs.IsDir(),
                  .size = static_cast<int64_t>(a.attrs.size),
                  .modified = MTime(a.attrs)};
          if (a.attrs.IsLink()) {
            e.link = true;
            try {
              // Stat follows the link, so a link to a folder sorts and opens as a folder. Only dir
              // and size come from its target; modified stays the link's own. Each link costs one
              // more round trip.
              sshproxy::SFTPAttrs t = co_await c->Stat(Join(path, a.name));
              e.dir = t.IsDir();
              e.size = static_cast<int64_t>(t.size);
            } catch (const std::exception&) {
              // a dangling link keeps its own attributes
            }
          }
          entries.push_back(std::move(e));
        }
      }
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    co_await CloseQuietly(c, dir);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // An error in the middle of the reading discards the entries already gathered, so a partial list
  // is not passed off as a whole one.
  if (failure) {
    sftpError(res, failure);
    co_return;
  }
  auto lower = [](const std::string& s) {
    std::string out = s;
    // The cast to unsigned char matters: tolower is undefined for the negative values that bytes
    // above 127 have where char is signed.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  // Stable, so names that differ only in case, such as "Notes" and "notes", keep the order in
  // which the target gave them.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return lower(a.name) < lower(b.name);
  });
  auto list = nlohmann::ordered_json::array();
  for (const Entry& e : entries) {
    nlohmann::ordered_json j = {{"name", e.name}, {"dir", e.dir}};
    if (e.link) j["link"] = true;
    j["size"] = e.size;
    j["modified"] = store::FormatTime(e.modified);
    list.push_back(std::move(j));
  }
  writeJSON(res, 200, {{"path", path}, {"entries", std::move(list)}, {"truncated", truncated}});
}

asio::awaitable<void> Server::handleSFTPDownload(Request& req, Response& res) {
  auto call = co_await sftpFor(req, res);
  if (!call) co_return;
  std::shared_ptr<SFTPClient> c = call->client;
  std::string path = cleanRemotePath(req.Query("path"));
  std::shared_ptr<sshproxy::SFTPReader> reader;
  sshproxy::SFTPAttrs attrs;
  std::exception_ptr failure;
  try {
    reader = std::make_shared<sshproxy::SFTPReader>(c, co_await c->Open(path, sshproxy::kSFTPRead, 0), kWindow);
    // Asked of the opened reader rather than by path, so that the type and size checked below
    // belong to the file about to be read.
    attrs = co_await reader->Stat();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    sftpError(res, failure);
    co_return;
  }
  if (!attrs.IsRegular()) {
    writeError(res, 400, "ce n'est pas un fichier");
    co_return;
  }
  nlohmann::json details = {{"target", call->session->target},
                            {"session", call->session->accessID},
                            {"file", path},
                            {"size", attrs.size},
                            {"via", "sftp"}};
  // Recorded before any byte is sent: the entry shows that a download was granted, not that it was
  // completed.
  co_await auditReq(req, "file.download", details);
  Content content;
  content.size = attrs.size;
  content.modified = MTime(attrs);
  // The response body may be read after this handler has returned. Holding call and reader in the
  // closure keeps the client, the handle and the places in the caps until the content is let go.
  content.read_at = [call, reader](uint64_t offset, std::span<char> buf) {
    return ReadFrom(call, reader, offset, buf);
  };
  // A cleaned path starts with "/", so rfind finds one: in "/a/b.txt" it is at 2, and substr(3)
  // gives "b.txt".
  serveDownload(req, res, path.substr(path.rfind('/') + 1), content);
}

asio::awaitable<void> Server::handleSFTPUpload(Request& req, Response& res) {
  auto call = co_await sftpFor(req, res);
  if (!call) co_return;
  std::shared_ptr<SFTPClient> c = call->client;
  sftpSession& session = *call->session;
  std::string name;
  try {
    // The cleaned name can differ from the one sent: "../sous/B?.txt" becomes "B_.txt". Everything
    // below, the answer included, uses the cleaned one.
    name = transfer::CleanName(req.Query("name"));
  } catch (const Error&) {
    writeError(res, 400, "nom de fichier invalide");
    co_return;
  }
  std::string dir = cleanRemotePath(req.Query("dir"));
  std::string path = Join(dir, name);
  // With overwrite the bytes go to a name of their own beside the file, which
  // they replace only once whole: a broken upload leaves the old file as it was.
  bool overwrite = req.Query("overwrite") == "1";
  // For "notes.txt" this gives ".notes.txt.kiv-" and 16 hex digits in the same folder, so the
  // final rename does not cross folders and two overwrites of one file do not write to the same
  // name.
  std::string written = overwrite ? Join(dir, "." + name + ".kiv-" + RandomSuffix()) : path;
  // This gives the clear 409 in the usual case. A file created between this check and the opening
  // is still kept, since the exclusive flag below makes the opening fail.
  if (!overwrite && co_await Exists(c, path)) {
    writeError(res, 409, "« " + name + " » existe déjà");
    co_return;
  }
  // Registered before the opening, because the target may create the file while its answer is
  // still on the way; a terminal ending at that moment must already know the path.
  session.uploading(written);
  std::string handle;
  std::exception_ptr failure;
  try {
    uint32_t flags = sshproxy::kSFTPWrite | sshproxy::kSFTPCreate |
                     (overwrite ? sshproxy::kSFTPTruncate : sshproxy::kSFTPExclusive);
    handle = co_await c->Open(written, flags, 0644);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    // Forgotten without being removed: when an exclusive opening fails, the file at that path may
    // be someone else's.
    session.uploaded(written);
    sftpError(res, failure);
    co_return;
  }
  req.conn->SetReadTimeout(kSFTPDeadline);

  int64_t size = 0;
  // Tells the failure path whether the handle still needs closing. It is cleared before Close is
  // awaited, so a Close that fails is not tried a second time.
  bool open = true;
  try {
    sshproxy::SFTPWriter writer(c, handle, kWindow);
    std::vector<char> buf(kBodyPiece);
    for (;;) {
      size_t n = co_await req.conn->ReadBody(buf);
      if (n == 0) break;
      co_await writer.Write(std::span<const char>(buf.data(), n));
      size += static_cast<int64_t>(n);
    }
    // Pieces may still be in flight when the body ends. Finish comes before Close and the rename
    // so that a failed write is noticed before the file takes its final name.
    co_await writer.Finish();
    open = false;
    co_await c->Close(handle);
    // A session closed before this point has removed the file: that fails too.
    if (overwrite) {
      bool renamed = true;
      try {
        co_await c->Rename(written, path);
      } catch (const std::exception&) {
        renamed = false;
      }
      // SFTP version 3 does not rename over an existing file.
      if (!renamed) {
        co_await c->Remove(path);
        co_await c->Rename(written, path);
      }
    }
    // Only now is the file whole under its final name. Forgotten any earlier, a temporary file
    // would stay behind if the terminal ended during the rename.
    session.uploaded(written);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    log::Warn("envoi SFTP", {{"err", Message(failure)}});
    // The handle is closed first, then the file removed, then the path forgotten, so the session
    // keeps the path on its list while the removal is awaited.
    if (open) co_await CloseQuietly(c, handle);
    try {
      co_await c->Remove(written);
    } catch (const std::exception&) {
      // The session is gone with its connection: nothing more can be removed.
    }
    session.uploaded(written);
    // The browser gets one fixed message whether its own connection or the target failed; the
    // cause goes to the log only.
    writeError(res, 502, "envoi interrompu");
    co_return;
  }
  nlohmann::json details = {{"target", session.target},
                            {"session", session.accessID},
                            {"file", path},
                            {"size", size},
                            {"via", "sftp"}};
  co_await auditReq(req, "file.upload", details);
  writeJSON(res, 200, {{"path", path}, {"size", size}});
}

asio::awaitable<void> Server::handleSFTPMkdir(Request& req, Response& res) {
  auto call = co_await sftpFor(req, res);
  if (!call) co_return;
  std::shared_ptr<SFTPClient> c = call->client;
  nlohmann::json body;
  std::string dir, name;
  bool ok = co_await http::readJSON(req, body, kMaxMkdirBody);
  if (ok) {
    try {
      // A value of the wrong type, such as 5 for "dir", throws and is answered with 400 like an
      // unreadable body.
      field(body, "dir", dir);
      field(body, "name", name);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) {
    writeError(res, 400, "requête invalide");
    co_return;
  }
  try {
    name = transfer::CleanName(name);
  } catch (const Error&) {
    writeError(res, 400, "nom de dossier invalide");
    co_return;
  }
  std::string path = Join(cleanRemotePath(dir), name);
  std::exception_ptr failure;
  try {
    co_await c->Mkdir(path, 0755);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    // Looked up only after a failure, as the target's error may not say that the name is taken. A
    // file or a link of that name also gives 409; otherwise the first error is reported.
    if (co_await Exists(c, path)) {
      writeError(res, 409, "« " + name + " » existe déjà");
    } else {
      sftpError(res, failure);
    }
    co_return;
  }
  nlohmann::json details = {{"target", call->session->target},
                            {"session", call->session->accessID},
                            {"dir", path},
                            {"via", "sftp"}};
  co_await auditReq(req, "file.mkdir", details);
  writeJSON(res, 200, {{"path", path}});
}

}  // namespace kiv::api
