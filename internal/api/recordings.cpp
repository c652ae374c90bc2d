// Recording endpoints: a terminal recording served as its cast, a desktop
// recording as its frame stream, and text searches in one or every recent
// terminal recording. Recordings are streamed from the file, never held whole.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/auth/auth.h"
#include "internal/base/utf8.h"
#include "internal/http/blocking.h"
#include "internal/http/respond.h"
#include "internal/recording/read_ahead.h"
#include "internal/recording/recording.h"
#include "internal/store/store.h"

namespace kiv::api {

using http::Blocking;
using http::internalError;
using http::Request;
using http::Response;
using http::Work;
using http::writeError;
using http::writeJSON;


namespace {

constexpr int64_t kSearchedSessions = 300;
constexpr size_t kHitsShown = 5;
constexpr int kDefaultDays = 30;

// An opened recording; shared so that an answer's body source can keep it.
struct LoadedRecording {
  store::AccessSession session;
  std::shared_ptr<recording::Reader> reader;
};

// The recording's text, ending early once the browser has gone.
recording::Source untilGone(std::shared_ptr<recording::Reader> reader, http::Connection& conn) {
  return [reader = std::move(reader), &conn](std::span<char> out) -> size_t {
    return conn.Gone() ? 0 : reader->Read(out);
  };
}

// The query q trimmed; nullopt (the answer written) when it is too short.
std::optional<std::string> searchQuery(const Request& req, Response& res) {
  std::string q(utf8::TrimSpace(req.Query("q")));
  if (utf8::Count(q) < 2) {
    writeError(res, 400, "saisir au moins 2 caractères");
    return std::nullopt;
  }
  return q;
}

// The days parameter; 30 when absent, malformed or outside 1 to 3650.
int searchDays(const Request& req) {
  std::string text = req.Query("days");
  int64_t days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size() || days < 1 || days > 3650) {
    return kDefaultDays;
  }
  return static_cast<int>(days);
}

void streamRecording(Response& res, const LoadedRecording& rec, std::string content_type) {
  res.status = 200;
  res.headers.Set("Content-Type", std::move(content_type));
  res.headers.Set("Cache-Control", "no-store");
  res.source = [reader = rec.reader](std::span<char> out) {
    return Blocking(Work::Disk, [reader, out] { return reader->Read(out); });
  };
}

// The audit row of a view names the session's user, not the administrator.
nlohmann::json viewedDetails(const store::AccessSession& session) {
  return {{"session", session.ID}, {"target", session.TargetName}, {"user", session.Username}};
}

// Reads the access session of the path's id and opens its recording; when the
// result is empty the answer has been written. A recording cut off is marked
// by the X-Kiv-Recording header and served as far as it goes.
asio::awaitable<std::optional<LoadedRecording>> loadRecording(Server& s, Request& req,
                                                              Response& res) {
  int64_t id = pathID(req);
  LoadedRecording rec;
  try {
    rec.session = co_await Blocking(Work::Store, [&] { return s.st().AccessSessionByID(id); });
  } catch (const std::exception& e) {
    if (Is(e, store::ErrNotFound)) {
      writeError(res, 404, "session introuvable");
    } else {
      internalError(res, e);
    }
    co_return std::nullopt;
  }
  if (rec.session.RecordingPath.empty()) {
    writeError(res, 404, rec.session.RecordingPurged
                             ? "enregistrement supprimé (durée de conservation dépassée)"
                             : "cette session n'a pas été enregistrée");
    co_return std::nullopt;
  }
  try {
    rec.reader = co_await Blocking(Work::Disk, [&] {
      return std::make_shared<recording::Reader>(
          recording::Reader::Open(rec.session.RecordingPath, rec.session.ID, s.auth().Box()));
    });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return std::nullopt;
  }
  if (rec.reader->Status()) res.headers.Set("X-Kiv-Recording", "incomplete");
  co_return rec;
}

}  // namespace

asio::awaitable<void> Server::handleRecordingCast(Request& req, Response& res) {
  std::optional<LoadedRecording> rec = co_await loadRecording(*this, req, res);
  if (!rec) co_return;
  if (rec->session.Protocol != "ssh") {
    writeError(res, 400, "ce n'est pas une session SSH");
    co_return;
  }
  nlohmann::json details = viewedDetails(rec->session);
  co_await auditReq(req, "recording.viewed", details);
  streamRecording(res, *rec, "application/x-asciicast; charset=utf-8");
}

asio::awaitable<void> Server::handleRecordingVNC(Request& req, Response& res) {
  std::optional<LoadedRecording> rec = co_await loadRecording(*this, req, res);
  if (!rec) co_return;
  if (rec->session.Protocol != "vnc" && rec->session.Protocol != "rdp") {
    writeError(res, 400, "ce n'est pas une session de bureau à distance");
    co_return;
  }
  nlohmann::json details = viewedDetails(rec->session);
  co_await auditReq(req, "recording.viewed", details);
  streamRecording(res, *rec, "application/octet-stream");
}

asio::awaitable<void> Server::handleRecordingSearch(Request& req, Response& res) {
  std::optional<std::string> q = searchQuery(req, res);
  if (!q) co_return;
  std::optional<LoadedRecording> rec = co_await loadRecording(*this, req, res);
  if (!rec) co_return;
  if (rec->session.Protocol != "ssh") {
    writeError(res, 400, "la recherche de texte ne concerne que les sessions SSH");
    co_return;
  }
  nlohmann::json details = {{"session", rec->session.ID}, {"query", *q}};
  co_await auditReq(req, "recording.searched", details);
  // A second search thread, when one is free, decompresses ahead of the scan.
  auto ahead = std::make_shared<recording::ReadAhead>(untilGone(rec->reader, *req.conn));
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, Blocking(Work::Search, [ahead] { ahead->Help(); }), asio::detached);
  std::vector<recording::Hit> hits;
  try {
    hits = co_await Blocking(Work::Search, [&] {
      try {
        auto found = *recording::Search([&](std::span<char> out) { return ahead->Read(out); }, *q);
        ahead->Stop();
        return found;
      } catch (...) {
        ahead->Stop();
        throw;
      }
    });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  if (req.conn->Gone()) co_return;
  writeJSON(res, 200, hits);
}

asio::awaitable<void> Server::handleSearchAllRecordings(Request& req, Response& res) {
  std::optional<std::string> q = searchQuery(req, res);
  if (!q) co_return;
  int days = searchDays(req);
  auto since = std::chrono::system_clock::now() - std::chrono::days(days);
  std::vector<store::AccessSession> sessions;
  try {
    sessions = co_await Blocking(Work::Store, [&] { return st_.RecordedSessionsSince(since, kSearchedSessions); });
  } catch (const std::exception& e) {
    internalError(res, e);
    co_return;
  }
  // As many recordings at once as the search has threads; each lane takes
  // the next recording when it is done with one, so that searches running
  // together share the threads recording by recording.
  std::vector<std::optional<std::vector<recording::Hit>>> found(sessions.size());
  std::atomic<size_t> next{0};
  http::Connection& conn = *req.conn;
  auto lane = [&]() -> asio::awaitable<void> {
    for (size_t i; (i = next++) < sessions.size();) {
      if (conn.Gone()) co_return;
      const store::AccessSession& session = sessions[i];
      try {
        found[i] = co_await Blocking(Work::Search, [&] {
          auto reader = std::make_shared<recording::Reader>(
              recording::Reader::Open(session.RecordingPath, session.ID, auth_.Box()));
          return *recording::Search(untilGone(std::move(reader), conn), *q);
        });
      } catch (const std::exception&) {
        // A damaged or missing recording does not spoil the search of the others.
      }
    }
  };
  auto executor = co_await asio::this_coro::executor;
  std::vector<decltype(asio::co_spawn(executor, lane(), asio::deferred))> lanes;
  for (size_t n = std::min(sessions.size(), http::BlockingThreads(Work::Search)); n > 0; --n) {
    lanes.push_back(asio::co_spawn(executor, lane(), asio::deferred));
  }
  co_await asio::experimental::make_parallel_group(std::move(lanes))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (conn.Gone()) co_return;  // nobody is waiting for the answer

  auto results = nlohmann::ordered_json::array();
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!found[i] || found[i]->empty()) continue;
    std::vector<recording::Hit>& hits = *found[i];
    nlohmann::ordered_json row = sessions[i];
    row["total"] = hits.size();
    hits.resize(std::min(hits.size(), kHitsShown));
    row["hits"] = hits;
    results.push_back(std::move(row));
  }
  nlohmann::json details = {{"query", *q}, {"days", days}, {"sessions", results.size()}};
  co_await auditReq(req, "recording.searched", details);
  writeJSON(res, 200, results);
}

}  // namespace kiv::api
