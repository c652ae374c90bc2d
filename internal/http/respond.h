// Reading JSON bodies and writing answers, for every handler of the API.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/base/json_field.h"
#include "internal/http/http.h"

namespace kiv::http {

inline constexpr size_t kMaxJSONBody = 16384;

// The body's first JSON value (at most limit bytes), with the keys of every
// object lower-cased so that records match them without regard to case (the
// records' own keys are lower case). False for an empty, oversized or
// malformed body.
asio::awaitable<bool> readJSON(Request& req, nlohmann::json& out, size_t limit = kMaxJSONBody);

// Sets the header, the status and the value as JSON followed by a newline;
// <, > and & are written as \u003c, \u003e and \u0026, invalid UTF-8 as U+FFFD.
// Objects keep the order in which their keys were set (a record's fields in
// their declared order); a sorted map converted into one keeps its order.
void writeJSON(Response& res, int status, const nlohmann::ordered_json& value);
// {"error": message}
void writeError(Response& res, int status, std::string_view message);
// Logs the cause and answers 500 {"error":"erreur interne"}; the cause never
// reaches the client.
void internalError(Response& res, const std::exception& cause);

// Decodes the body into record through its from_json (reading each member
// with field): unknown keys are ignored, null leaves the record as it is, any
// other value than an object is refused. On failure answers 400
// "requête JSON invalide" and returns false; the handler then stops.
template <class T>
asio::awaitable<bool> decode(Request& req, Response& res, T& record) {
  nlohmann::json value;
  bool ok = co_await readJSON(req, value);
  if (ok && !value.is_null()) {
    ok = value.is_object();
    try {
      if (ok) value.get_to(record);
    } catch (const nlohmann::json::exception&) {
      ok = false;
    }
  }
  if (!ok) writeError(res, 400, "requête JSON invalide");
  co_return ok;
}

}  // namespace kiv::http
