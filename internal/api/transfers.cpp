// Transfer folders of running desktop sessions: listing, uploads and
// downloads for the browser.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/auth/auth.h"
#include "internal/base/log.h"
#include "internal/http/blocking.h"
#include "internal/http/download.h"
#include "internal/http/respond.h"
#include "internal/store/store.h"
#include "internal/transfer/transfer.h"

namespace kiv::api {

using http::Blocking;
using http::Content;
using http::internalError;
using http::Request;
using http::Response;
using http::serveDownload;
using http::Work;
using http::writeError;
using http::writeJSON;

namespace {

constexpr auto kTransferDeadline = std::chrono::hours(2);
// 64 KiB, the most one upload keeps in memory at a time; a body of 1 MiB takes at least 16 pieces.
constexpr size_t kUploadPiece = 64 << 10;

nlohmann::ordered_json fileJSON(const transfer::File& f) {
  return {{"path", f.Path}, {"size", f.Size}, {"modified", store::FormatTime(f.Modified)}};
}

std::string sizeMessage(std::string_view prefix, int64_t max_mb) {
  return std::string(prefix) + " (maximum " + std::to_string(max_mb) + " Mo par session)";
}

}  // namespace

// Finds the caller's own transfer. A null result means that the 404 is already written, so the
// handler must return without touching the response. The user's ID is part of the lookup, and
// another user's transfer gets the same answer as one that does not exist.
std::shared_ptr<transfer::Session> Server::transferFor(Request& req, Response& res) {
  if (!xfer_) {
    writeError(res, 404, "transfert de fichiers désactivé");
    return nullptr;
  }
  auto session = xfer_->Get(req.PathValue("tid"), identity(req).User.ID);
  if (!session) {
    writeError(res, 404, "aucun transfert en cours pour cette session (la session est-elle ouverte ?)");
  }
  return session;
}

asio::awaitable<void> Server::handleTransferList(Request& req, Response& res) {
  auto session = transferFor(req, res);
  if (!session) co_return;
  transfer::Listing listing;
  try {
    // The lambda may capture by reference because the coroutine, and with it these locals, stays
    // suspended until the work is done.
    listing = co_await Blocking(Work::Disk, [&] { return xfer_->List(*session); });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  // Starting from array() makes an empty folder answer [] rather than null.
  auto files = nlohmann::ordered_json::array();
  for (const transfer::File& f : listing.Files) files.push_back(fileJSON(f));
  writeJSON(res, 200, {{"files", std::move(files)}, {"used", listing.Used}, {"max", xfer_->MaxBytes()}});
}

asio::awaitable<void> Server::handleTransferUpload(Request& req, Response& res) {
  auto session = transferFor(req, res);
  if (!session) co_return;
  req.conn->SetReadTimeout(kTransferDeadline);
  // A declared length over the limit is refused before any of the body is read; a length equal to
  // the limit passes. A chunked body declares none and is stopped by ErrFull while it is being
  // written.
  if (req.content_length && *req.content_length > static_cast<uint64_t>(xfer_->MaxBytes())) {
    writeError(res, 413, sizeMessage("fichier trop volumineux", cfg_.TransferMaxMB));
    co_return;
  }
  // The body is read here and each piece written as blocking work of its
  // own: a slow sender holds no thread.
  const std::string name = req.Query("name");
  // 0 stands for an undeclared length as well as for an empty body.
  const int64_t expected = static_cast<int64_t>(req.content_length.value_or(0));
  // Declared outside the try block because co_await is not allowed in a catch handler: the upload
  // has to survive until it can be released further down.
  std::optional<transfer::Upload> upload;
  transfer::File stored;
  std::string failure;
  try {
    upload.emplace(co_await Blocking(Work::Disk, [&] { return xfer_->Save(*session, name, expected); }));
    std::vector<char> buf(kUploadPiece);
    // ReadBody returns 0 at the end of the body. Only the first n bytes of the buffer belong to
    // this piece, the rest may be left from an earlier one.
    while (size_t n = co_await req.conn->ReadBody(buf)) {
      co_await Blocking(Work::Disk, [&] { upload->Write(std::span<const char>(buf.data(), n)); });
    }
    stored = co_await Blocking(Work::Disk, [&] { return upload->Finish(); });
  } catch (const std::exception& e) {
    if (Is(e, transfer::ErrFull)) {
      writeError(res, 413, sizeMessage("espace de transfert plein", cfg_.TransferMaxMB));
    } else if (Is(e, transfer::ErrBadName)) {
      writeError(res, 400, "nom de fichier invalide");
    } else {
      failure = e.what();
    }
  }
  // Destroyed as disk work too, after success and failure alike, so that the io thread does not
  // wait for the disk. It is empty when Save itself threw.
  if (upload) co_await Blocking(Work::Disk, [&] { upload.reset(); });
  if (!failure.empty()) {
    log::Warn("envoi de fichier", {{"err", failure}});
    writeError(res, 400, "envoi interrompu");
  }
  // The status stays 200 until an error is written, so this stops the refusals above from being
  // audited and answered as stored files.
  if (res.status != 200) co_return;
  nlohmann::json details = {{"target", session->Target},
                            {"session", session->AccessID.load()},
                            {"file", stored.Path},
                            {"size", stored.Size}};
  // The entry holds the stored path, which can differ from the requested name: a second
  // "rapport.txt" becomes "rapport (2).txt".
  co_await auditReq(req, "file.upload", details);
  writeJSON(res, 200, fileJSON(stored));
}

asio::awaitable<void> Server::handleTransferDownload(Request& req, Response& res) {
  auto session = transferFor(req, res);
  if (!session) co_return;
  std::string path = req.Query("path");
  std::shared_ptr<transfer::OpenedFile> file;
  try {
    // Shared because the content's read callback keeps its own reference to the open file.
    file = co_await Blocking(Work::Disk, 
        [&] { return std::make_shared<transfer::OpenedFile>(xfer_->OpenFile(*session, path)); });
  } catch (const std::exception&) {
    writeError(res, 404, "fichier introuvable");
    co_return;
  }
  nlohmann::json details = {{"target", session->Target},
                            {"session", session->AccessID.load()},
                            {"file", path},
                            {"size", file->Size()}};
  // Recorded before any byte is sent, with the size of the whole file even when a range is asked
  // for.
  co_await auditReq(req, "file.download", details);
  Content content;
  content.size = static_cast<uint64_t>(file->Size());
  content.modified = file->Modified();
  // The inner lambda holds the file and the span by value, so a read in progress does not depend
  // on the callback that started it.
  content.read_at = [file](uint64_t offset, std::span<char> buf) {
    return Blocking(Work::Disk, [file, offset, buf] { return file->ReadAt(offset, buf); });
  };
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path;
  // "a/b.txt" gives "b.txt".
  serveDownload(req, res, path.substr(path.rfind('/') + 1), content);
}

}  // namespace kiv::api
