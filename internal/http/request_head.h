// Reading a request's head from the network: Beast's parser with the
// server's limits, and the plain Request made of what it parsed. Shared by the
// listener and the fuzz target of the request path.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>

#include "internal/http/http.h"

namespace kiv::http {

inline constexpr size_t kHeaderLimit = 1 << 20;
// No browser sends this many fields; each one costs every later lookup.
inline constexpr size_t kFieldCountLimit = 100;
// Beast keeps a field's name and value behind 16-bit offsets (two bytes of
// which are its own) and throws out of the read beyond that.
inline constexpr size_t kFieldSizeLimit = 65535 - 2;
// Beast's request parser, refusing fields it cannot hold and more fields than
// kFieldCountLimit (trailers of a chunked body included) with header_limit,
// instead of letting an exception out of the read.
template <class Body>
class GuardedParser : public boost::beast::http::request_parser<Body> {
 public:
  GuardedParser() = default;
  template <class Other>
  explicit GuardedParser(GuardedParser<Other>&& other)
      : boost::beast::http::request_parser<Body>(static_cast<boost::beast::http::request_parser<Other>&&>(other)),
        fields_(other.fields()) {}

  size_t fields() const { return fields_; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    if (++fields_ > kFieldCountLimit || name_string.size() > kFieldSizeLimit ||
        value.size() > kFieldSizeLimit) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }

  size_t fields_ = 0;
};

// Fills req from the parsed header; false for a request to refuse with 400:
// no path, no Host in HTTP/1.1, or a NUL encoded in the path or the query
// (text with a NUL cannot reach a file name, the target or the database whole).
bool BuildRequest(const boost::beast::http::request<boost::beast::http::empty_body>& msg, Request& req);

}  // namespace kiv::http
