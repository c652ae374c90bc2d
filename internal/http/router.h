// Method-and-path routing: "GET /api/targets/{id}/ssh" matches exactly one
// path segment per "{name}"; a path ending in "/" matches every path under it.
// GET patterns also answer HEAD. When several patterns match, the most
// specific wins (a literal segment beats "{name}", an exact path beats a
// prefix); a path that matches only under other methods gets 405 with Allow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/http.h"

namespace kiv::http {

class Router {
 public:
  // Throws kiv::Error for a malformed pattern or one that neither is more nor
  // less specific than a registered one matching the same requests.
  void Handle(std::string_view pattern, HandlerFunc handler);

  asio::awaitable<void> Serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{id}" kept as written
    bool prefix = false;
    HandlerFunc handler;
  };

  static bool PathMatches(const Route& r, const std::vector<std::string_view>& segs);
  static int Compare(const Route& a, const Route& b);  // >0 when a is more specific

  std::vector<Route> routes_;
};

// Answers with a plain text body, as the router's own 404 and 405 do.
void WritePlain(Response& res, int status, std::string_view text);

}  // namespace kiv::http
