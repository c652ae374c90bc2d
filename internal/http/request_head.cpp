/*
 * Turns a parsed head into a Request with a decoded path and a still-encoded query; when it
 * returns false, req may be partly filled.
 */
#include "internal/http/request_head.h"

namespace kiv::http {

namespace beast = boost::beast;

bool BuildRequest(const beast::http::request<beast::http::empty_body>& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target = req.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (!target.starts_with("/")) return false;
  size_t q = target.find('?');
  // Split before decoding, so an encoded "%3F" stays part of the path.
  req.path = PercentDecode(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (req.path.find('\0') != std::string::npos ||
      PercentDecode(req.query, true).find('\0') != std::string::npos) {
    return false;
  }
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (msg.version() >= 11 && msg.find(beast::http::field::host) == msg.end()) return false;
  return true;
}

}  // namespace kiv::http
