/*
 * Finds a handler by testing the request against every registered route and keeping the most
 * specific match. Handle and Serve split patterns and paths with the same function, so segment i
 * of one lines up with segment i of the other. Nothing locks routes_, and Serve holds a pointer
 * into it while the handler runs, so register the routes before serving.
 */
#include "internal/http/router.h"

#include <algorithm>
#include <set>

#include "internal/base/errors.h"

namespace kiv::http {
namespace {

// "{}" has no name and counts as a literal.
bool IsWildcard(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// "/a/b/" → {"a", "b", ""}; "/" → {""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  // The views point into the caller's text, which must outlive them. The result has at least one
  // element, even for an empty path.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool MethodMatches(std::string_view route, std::string_view request) {
  return route == request || (route == "GET" && request == "HEAD");
}

}  // namespace

void WritePlain(Response& res, int status, std::string_view text) {
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text) + "\n";
}

bool Router::PathMatches(const Route& r, const std::vector<std::string_view>& segs) {
  // A prefix pattern "/a/" keeps its last empty segment out of the comparison.
  size_t fixed = r.prefix ? r.segments.size() - 1 : r.segments.size();
  // The prefix "/a/" has fixed = 1 and needs two segments or more: "/a/" and "/a/b" match, "/a"
  // does not.
  if (r.prefix ? segs.size() <= fixed : segs.size() != fixed) return false;
  for (size_t i = 0; i < fixed; ++i) {
    if (IsWildcard(r.segments[i])) {
      if (segs[i].empty()) return false;
    } else if (r.segments[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

int Router::Compare(const Route& a, const Route& b) {
  if (a.prefix != b.prefix) {
    // An exact pattern beats a prefix; two prefixes compare by length below.
    return a.prefix ? -1 : 1;
  }
  if (a.segments.size() != b.segments.size()) {
    // Exact patterns of different lengths never match the same path, hence 0; of two prefixes the
    // longer wins, "/a/b/" over "/a/".
    return a.prefix ? (a.segments.size() > b.segments.size() ? 1 : -1) : 0;
  }
  bool a_wins = false, b_wins = false;
  for (size_t i = 0; i < a.segments.size(); ++i) {
    bool wa = IsWildcard(a.segments[i]), wb = IsWildcard(b.segments[i]);
    if (!wa && !wb && a.segments[i] != b.segments[i]) return 0;  // disjoint
    if (!wa && wb) a_wins = true;
    if (wa && !wb) b_wins = true;
  }
  // "/a/{x}" and "/{x}/b" both match "/a/b" and each wins one segment. Decided only after the
  // loop, because a later pair of different literals makes the patterns disjoint.
  if (a_wins && b_wins) throw Error("motifs de route en conflit");
  return a_wins ? 1 : (b_wins ? -1 : 0);
}

void Router::Handle(std::string_view pattern, HandlerFunc handler) {
  size_t space = pattern.find(' ');
  // The empty test comes first: for "GET " there is no character at space + 1 to read.
  if (space == std::string_view::npos || pattern.substr(space + 1).empty() ||
      pattern[space + 1] != '/') {
    throw Error("motif de route invalide : " + std::string(pattern));
  }
  Route r;
  r.method = std::string(pattern.substr(0, space));
  std::string_view path = pattern.substr(space + 1);
  for (std::string_view seg : SplitPath(path)) r.segments.emplace_back(seg);
  r.prefix = path.back() == '/';
  r.handler = std::move(handler);
  for (const Route& other : routes_) {
    if (other.method != r.method) continue;
    // With different shapes Compare settles the order by kind or length, so only equal shapes can
    // clash.
    bool same_shape = other.prefix == r.prefix && other.segments.size() == r.segments.size();
    if (same_shape) {
      bool identical = true;
      for (size_t i = 0; i < r.segments.size(); ++i) {
        bool wa = IsWildcard(r.segments[i]), wb = IsWildcard(other.segments[i]);
        // Wildcard names don't count: "/t/{id}" and "/t/{name}" match the same paths and are
        // duplicates.
        if (wa != wb || (!wa && r.segments[i] != other.segments[i])) identical = false;
      }
      if (identical) throw Error("motif de route en double : " + std::string(pattern));
      Compare(r, other);  // throws on a conflict
    }
  }
  routes_.push_back(std::move(r));
}

asio::awaitable<void> Router::Serve(Request& req, Response& res) const {
  auto segs = SplitPath(req.path);
  const Route* best = nullptr;
  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    if (!PathMatches(r, segs)) continue;
    // Collected before the method test, so a 405 can list the methods of each route that matches
    // the path.
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
    if (!MethodMatches(r.method, req.method)) continue;
    // On a tie the route registered first stays.
    if (best == nullptr || Compare(r, *best) > 0) best = &r;
  }
  if (best == nullptr) {
    if (allowed.empty()) {
      WritePlain(res, 404, "introuvable");
      co_return;
    }
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res.headers.Set("Allow", allow);
    WritePlain(res, 405, "méthode non autorisée");
    co_return;
  }
  for (size_t i = 0; i < best->segments.size(); ++i) {
    const std::string& seg = best->segments[i];
    // "{id}" is stored under "id". segs still points into req.path, so the path must not change
    // before this copy.
    if (IsWildcard(seg)) req.path_values[seg.substr(1, seg.size() - 2)] = std::string(segs[i]);
  }
  co_await best->handler(req, res);
}

}  // namespace kiv::http
