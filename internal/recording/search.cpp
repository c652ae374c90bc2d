#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "internal/base/utf8.h"
#include "internal/recording/byte_runs.h"
#include "internal/recording/cast_line.h"
#include "internal/recording/recording.h"
#include "internal/recording/text_scanner.h"

namespace kiv::recording {
namespace {

constexpr size_t kFirstLineBuffer = 65536;
constexpr size_t kMaxLineBuffer = 8388608;
constexpr size_t kMaxHitChars = 300;

// Unicode's simple lower-case mapping, which the C.UTF-8 locale carries.
char32_t LowerInLocale(char32_t c) {
  static const locale_t unicode = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", locale_t(0));
  }();
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode));
}

// The same, from a table for the characters of the Basic Multilingual Plane.
class Lowers {
 public:
  char32_t operator()(char32_t c) const { return c < table_.size() ? table_[c] : LowerInLocale(c); }

  static const Lowers& Get() {
    static const Lowers lowers;
    return lowers;
  }

 private:
  Lowers() : table_(0x10000) {
    for (char32_t c = 0; c < table_.size(); ++c) table_[c] = LowerInLocale(c);
  }

  std::vector<char32_t> table_;
};

// The query lower-cased, found in the lower-cased characters of a line.
class Needle {
 public:
  // Invalid bytes of the query count as U+FFFD, which no line holds.
  explicit Needle(std::string_view query) {
    while (!query.empty()) {
      utf8::Rune r = utf8::Decode(query);
      char32_t c = lower_(r.value);
      chars_.push_back(c);
      utf8::Append(utf8_, c);
      ascii_ = ascii_ && c < 0x80;
      query.remove_prefix(r.size);
    }
    searcher_.emplace(utf8_.begin(), utf8_.end());
    // fail_[i]: the longest proper prefix of chars_[0, i] that is also its suffix.
    fail_.assign(chars_.size(), 0);
    for (size_t i = 1, k = 0; i < chars_.size(); ++i) {
      while (k > 0 && chars_[i] != chars_[k]) k = fail_[k - 1];
      if (chars_[i] == chars_[k]) ++k;
      fail_[i] = k;
    }
  }

  bool empty() const { return chars_.empty(); }

  bool In(const ScreenLine& line) {
    if (line.wide) return InChars(line.chars);
    if (line.utf8.size() < utf8_.size() || (line.ascii && !ascii_)) return false;
    // Lower-cased UTF-8 holds the lower-cased query's bytes exactly where
    // the lower-cased characters hold its characters. An ASCII query meets
    // only ASCII bytes: it is enough to lower those, unless the line holds a
    // character whose lower case is ASCII.
    if (ascii_ && (line.ascii || !HoldsLowerToASCII(line.utf8))) {
      lowered_.resize(line.utf8.size());
      LowerASCII(line.utf8, lowered_.data());
    } else {
      LowerUTF8(line.utf8);
    }
    return std::search(lowered_.begin(), lowered_.end(), *searcher_) != lowered_.end();
  }

 private:
  // A character beyond ASCII whose lower case is ASCII (the Kelvin sign).
  bool HoldsLowerToASCII(std::string_view text) const {
    for (size_t i = ASCIIRun(text); i < text.size(); i += ASCIIRun(text.substr(i))) {
      utf8::Rune r = utf8::Decode(text.substr(i));
      if (lower_(r.value) < 0x80) return true;
      i += r.size;
    }
    return false;
  }

  // Puts text lower-cased in lowered_: runs of ASCII in bulk, other
  // characters one by one.
  void LowerUTF8(std::string_view text) {
    lowered_.resize(text.size());
    size_t out = 0;
    for (size_t i = 0; i < text.size();) {
      size_t run = ASCIIRun(text.substr(i));
      LowerASCII(text.substr(i, run), lowered_.data() + out);
      i += run;
      out += run;
      if (i == text.size()) break;
      utf8::Rune r = utf8::Decode(text.substr(i));
      char32_t lower = lower_(r.value);
      if (lower == r.value) {
        std::copy_n(text.begin() + i, r.size, lowered_.begin() + out);
        out += r.size;
      } else {
        // Its lower case may take more bytes.
        std::string bytes;
        utf8::Append(bytes, lower);
        lowered_.resize(lowered_.size() + bytes.size());
        std::copy(bytes.begin(), bytes.end(), lowered_.begin() + out);
        out += bytes.size();
      }
      i += r.size;
    }
    lowered_.resize(out);
  }

  // In one pass (Knuth, Morris and Pratt): no query and no line takes more
  // than linear time.
  bool InChars(std::u32string_view line) const {
    size_t k = 0;
    for (char32_t c : line) {
      c = lower_(c);
      while (k > 0 && chars_[k] != c) k = fail_[k - 1];
      if (chars_[k] == c && ++k == chars_.size()) return true;
    }
    return false;
  }

  const Lowers& lower_ = Lowers::Get();
  std::u32string chars_;
  std::string utf8_;
  // Boyer and Moore's: its tables made once, linear time to a first match.
  std::optional<std::boyer_moore_searcher<std::string::const_iterator>> searcher_;
  bool ascii_ = true;  // every character of the query is ASCII
  std::vector<size_t> fail_;
  std::string lowered_;
};

// The line as a hit shows it: 300 characters at most, then "…".
std::string Clip(const ScreenLine& line) {
  std::string out;
  size_t count = 0;
  if (line.wide) {
    for (char32_t c : line.chars.substr(0, kMaxHitChars)) utf8::Append(out, c);
    count = line.chars.size();
  } else if (line.ascii) {
    out = line.utf8.substr(0, kMaxHitChars);
    count = line.utf8.size();
  } else {
    std::string_view rest = line.utf8;
    for (; !rest.empty() && count < kMaxHitChars; ++count) rest.remove_prefix(utf8::Decode(rest).size);
    out = line.utf8.substr(0, line.utf8.size() - rest.size());
    if (!rest.empty()) ++count;
  }
  if (count > kMaxHitChars) out += "…";
  return out;
}

// Calls each(line) for every line of the source ("\r\n" ends a line as "\n"
// does); a line that does not fit in kMaxLineBuffer ends the scan. each
// returns false to stop.
template <class Each>
void Lines(const Source& source, Each each) {
  std::string buf(kFirstLineBuffer, '\0');
  size_t start = 0, end = 0;
  bool eof = false;
  for (;;) {
    const char* nl = static_cast<const char*>(memchr(buf.data() + start, '\n', end - start));
    if (nl != nullptr) {
      std::string_view line(buf.data() + start, nl - (buf.data() + start));
      start = nl + 1 - buf.data();
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!each(line)) return;
      continue;
    }
    if (eof) {
      if (end > start) {
        std::string_view line(buf.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        each(line);
      }
      return;
    }
    if (start > 0) {
      memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kMaxLineBuffer) return;
      buf.resize(std::min(buf.size() * 2, kMaxLineBuffer));
    }
    size_t n = source(std::span(buf).subspan(end));
    if (n == 0) eof = true;
    end += n;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Hit& h) { j = {{"time", h.Time}, {"line", h.Line}}; }

std::optional<std::vector<Hit>> Search(const Source& cast, std::string_view query) {
  Needle needle(utf8::TrimSpace(query));
  if (needle.empty()) return std::nullopt;

  std::vector<Hit> hits;
  // True while more hits may be taken.
  LineSink test = [&](const ScreenLine& line) {
    if (needle.In(line)) hits.push_back({line.start, Clip(line)});
    return hits.size() < kMaxHits;
  };

  TextScanner scanner;
  bool header = true, more = true;
  Lines(cast, [&](std::string_view line) {
    if (header) {
      header = false;
      return true;
    }
    double time = 0;
    std::string_view text;
    switch (ReadCastLine(line, time, text)) {
      case CastLine::Output: {
        size_t before = hits.size();
        TextScanner::Fed fed = scanner.FeedJSON(text, time, test);
        if (fed != TextScanner::Fed::Refused) return more = fed == TextScanner::Fed::All;
        hits.resize(before);  // the parser decides
        break;
      }
      case CastLine::Other:
        return true;
      case CastLine::Unsure:
        break;
    }
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_array() || event.size() != 3 || !event[0].is_number() || event[1] != "o" ||
        !event[2].is_string()) {
      return true;
    }
    return more = scanner.Feed(event[2].get_ref<const std::string&>(), event[0].get<double>(), test) ==
                  TextScanner::Fed::All;
  });
  if (more) test(scanner.Pending());
  return hits;
}

}  // namespace kiv::recording
