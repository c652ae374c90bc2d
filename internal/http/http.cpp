/*
 * Keeps header fields as a list searched from the front, and decodes path and query text when a
 * handler asks for it. Query and HasQuery split the raw query first and decode each piece
 * afterwards, so that an encoded '&' or '=' stays part of its name or value. Several functions
 * return views into the text or fields they were given, which must outlive the result.
 */
#include "internal/http/http.h"

#include <algorithm>
#include <cctype>

namespace kiv::http {
namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter: tolower is undefined for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(name, value) for each "name=value" pair of a query, raw.
template <class F>
void EachQueryPair(std::string_view query, F fn) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A true result from fn ends the walk, which is how Query stops at the first match.
    if (fn(name, value)) return;
  }
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return SameName(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  // Deleting first puts the new field at the end of the list, whatever place the old one had.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

std::string_view Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string_view() : std::string_view(it->second);
}

std::string Request::Query(std::string_view name) const {
  std::string out;
  EachQueryPair(query, [&](std::string_view k, std::string_view v) {
    if (PercentDecode(k, true) != name) return false;
    out = PercentDecode(v, true);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  EachQueryPair(query, [&](std::string_view k, std::string_view) {
    found = PercentDecode(k, true) == name;
    return found;
  });
  return found;
}

asio::awaitable<bool> ReadAll(Request& req, size_t limit, std::string& out) {
  out.clear();
  char buf[16384];
  for (;;) {
    size_t n = co_await req.conn->ReadBody(buf);
    if (n == 0) co_return true;
    // Checked before appending, so out never exceeds limit: with limit 10 and 8 bytes held, a
    // piece of 4 returns false and out keeps its 8.
    if (out.size() + n > limit) co_return false;
    out.append(buf, n);
  }
}

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" or "%zz"
    // is kept as written.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (c == '+' && plus_is_space) ? ' ' : c;
  }
  return out;
}

std::optional<std::string_view> URLHost(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(colon + 1);
  // A URL without an authority, such as "mailto:x", has an empty host, unlike text without a
  // scheme, which gives nullopt.
  if (!rest.starts_with("//")) return std::string_view();
  rest.remove_prefix(2);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  for (unsigned char c : host) {
    if (c < 0x21 || c == 0x7f || c == '%' || c == '<' || c == '>' || c == '"') return std::nullopt;
  }
  return host;
}

}  // namespace kiv::http
