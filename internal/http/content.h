// Serving file-like content with conditional requests (If-Match,
// If-None-Match, If-Modified-Since, If-Unmodified-Since) and single byte
// ranges (with If-Range). Used for the web client's files and for downloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/http/http.h"

namespace kiv::http {

struct Content {
  uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
  std::string etag;  // quoted ("\"abc\""), or empty
  // The bytes: either held in memory for the program's life...
  std::optional<std::string_view> data;
  // ...or read at an offset (on a blocking pool when the read blocks); 0 only
  // at the end.
  std::function<asio::awaitable<size_t>(uint64_t offset, std::span<char>)> read_at;
};

// Writes status, validators, Content-Length or Content-Range and the body.
// The caller sets Content-Type (dropped again on 304).
void serveContent(const Request& req, Response& res, const Content& content);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace kiv::http
