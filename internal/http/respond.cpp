/*
 * Parses request bodies into JSON with lower-case keys and serialises answers. Errors go through
 * writeJSON as well, so they get the same escaping and content type as other answers.
 */
#include "internal/http/respond.h"

#include <cctype>
#include <sstream>

#include "internal/base/log.h"

namespace kiv::http {
namespace {

nlohmann::json LowerKeys(const nlohmann::ordered_json& in) {
  if (in.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : in.items()) {
      std::string lower = key;
      // tolower is undefined for negative values, which UTF-8 bytes can be where char is signed.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out[lower] = LowerKeys(value);  // a later duplicate wins, as in document order
    }
    return out;
  }
  if (in.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : in) out.push_back(LowerKeys(item));
    return out;
  }
  return nlohmann::json(in);
}

}  // namespace

asio::awaitable<bool> readJSON(Request& req, nlohmann::json& out, size_t limit) {
  std::string body;
  if (!co_await ReadAll(req, limit, body)) co_return false;
  // Only the first value is read; what follows it is ignored.
  std::istringstream in(body);
  // Keeps document order for LowerKeys: {"a":1,"A":2} gives a = 2, whereas a sorted map would
  // visit "A" first and leave 1.
  nlohmann::ordered_json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    co_return false;
  }
  out = LowerKeys(value);
  co_return true;
}

void writeJSON(Response& res, int status, const nlohmann::ordered_json& value) {
  // With the default handler, dump would throw on invalid UTF-8.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string body;
  body.reserve(text.size() + 1);
  // In JSON text these three characters occur only inside strings, so replacing them afterwards
  // cannot damage the structure.
  for (char c : text) {
    switch (c) {
      case '<': body += "\\u003c"; break;
      case '>': body += "\\u003e"; break;
      case '&': body += "\\u0026"; break;
      default: body += c;
    }
  }
  body += '\n';
  res.status = status;
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(body);
}

void writeError(Response& res, int status, std::string_view message) {
  writeJSON(res, status, {{"error", message}});
}

void internalError(Response& res, const std::exception& cause) {
  log::Error("erreur interne", {{"err", cause.what()}});
  writeError(res, 500, "erreur interne");
}

}  // namespace kiv::http
