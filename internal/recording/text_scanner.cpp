#include "internal/recording/text_scanner.h"

#include <algorithm>

#include "internal/base/utf8.h"
#include "internal/recording/byte_runs.h"
#include "internal/recording/cast_line.h"

namespace kiv::recording {
namespace {

template <class Line>
Line TrimEnd(Line line) {
  size_t end = line.find_last_not_of(' ');
  return line.substr(0, end == Line::npos ? 0 : end + 1);
}

}  // namespace

TextScanner::Fed TextScanner::Feed(std::string_view output, double time, const LineSink& done) {
  return Scan<false>(output, time, done);
}

TextScanner::Fed TextScanner::FeedJSON(std::string_view json, double time, const LineSink& done) {
  // A long line is not copied at every event (a line of many events would
  // cost their square): the string is checked first, then read once.
  if (line_.utf8.size() + line_.chars.size() * sizeof(char32_t) > kCopiedLine) {
    return StringThenEnd(json) ? Scan<true>(json, time, done) : Fed::Refused;
  }
  saved_state_ = state_;
  saved_line_ = line_;
  Fed fed = Scan<true>(json, time, done);
  if (fed == Fed::Refused) {
    state_ = saved_state_;
    std::swap(line_, saved_line_);
  }
  return fed;
}

template <bool kJSON>
TextScanner::Fed TextScanner::Scan(std::string_view text, double time, const LineSink& done) {
  while (!text.empty()) {
    if (state_ == State::Normal) {
      size_t run = kJSON ? UnescapedPrintableRun(text) : PrintableRun(text);
      if (run > 0) {
        PutRun(text.substr(0, run), time);
        text.remove_prefix(run);
        continue;
      }
    } else if (state_ == State::CSI) {
      // Its parameters are dropped in one go.
      text.remove_prefix(kJSON ? UnquotedControlParametersRun(text) : ControlParametersRun(text));
      if (text.empty()) break;
    }
    char32_t c = static_cast<unsigned char>(text[0]);
    size_t used = 1;
    if (c >= 0x80) {
      utf8::Rune r = utf8::Decode(text);
      if (kJSON && !r.valid) return Fed::Refused;
      c = r.value;
      used = r.size;
    } else if (kJSON && c == '"') {
      return text == "\"]" ? Fed::All : Fed::Refused;
    } else if (kJSON && c == '\\') {
      c = ReadEscape(text.substr(1), used);
      if (c == kBadEscape) return Fed::Refused;
      ++used;  // the backslash
    } else if (kJSON && c < 0x20) {
      return Fed::Refused;  // a parser takes no raw control character
    }
    text.remove_prefix(used);
    if (state_ != State::Normal) {
      Escaped(c);
      continue;
    }
    switch (c) {
      case 0x1B:
        state_ = State::Escape;
        break;
      case '\n': {
        bool more = done(Pending());
        line_.Clear();
        if (!more) return !kJSON || StringThenEnd(text) ? Fed::Stopped : Fed::Refused;
        break;
      }
      case '\r':
        line_.col = 0;
        break;
      case '\b':
        if (line_.col > 0) --line_.col;
        break;
      case '\t':
        Put(' ', time);  // one column: tab stops are not kept
        break;
      default:
        // Other controls, DEL and replacement characters are dropped.
        if (c >= 0x20 && c != 0x7F && c != utf8::kReplacement) Put(c, time);
    }
  }
  return kJSON ? Fed::Refused : Fed::All;  // a JSON string ends with its quote
}

void TextScanner::Escaped(char32_t c) {
  switch (state_) {
    case State::Normal:
      break;
    case State::Escape:
      if (c == '(' || c == ')' || c == '*' || c == '+') {
        state_ = State::Charset;
      } else if (c == '[') {
        state_ = State::CSI;
      } else if (c == ']') {
        state_ = State::OSC;
      } else {
        state_ = State::Normal;  // a two-character escape
      }
      break;
    case State::CSI:
      if (c >= 0x40 && c <= 0x7E) state_ = State::Normal;  // its final byte
      break;
    case State::OSC:
      if (c == 0x07) {
        state_ = State::Normal;
      } else if (c == 0x1B) {
        state_ = State::OSCEscape;
      }
      break;
    case State::OSCEscape:
    case State::Charset:
      state_ = State::Normal;
      break;
  }
}

ScreenLine TextScanner::Pending() const {
  ScreenLine line{.wide = line_.wide, .ascii = line_.ascii, .start = line_.start};
  if (line_.wide) {
    line.chars = TrimEnd(std::u32string_view(line_.chars));
  } else {
    line.utf8 = TrimEnd(std::string_view(line_.utf8));
  }
  return line;
}

void TextScanner::Start(double time) {
  if (!line_.started) {
    line_.start = time;
    line_.started = true;
  }
}

// Columns are characters: in UTF-8 the line can take characters at its end,
// and ASCII anywhere while it is all ASCII; any other write needs the
// line as code points.
void TextScanner::Widen() {
  line_.chars.clear();
  for (std::string_view rest = line_.utf8; !rest.empty();) {
    utf8::Rune r = utf8::Decode(rest);
    line_.chars.push_back(r.value);
    rest.remove_prefix(r.size);
  }
  line_.wide = true;
}

void TextScanner::Put(char32_t c, double time) {
  Start(time);
  Line& l = line_;
  if (!l.wide) {
    if (l.col == l.count) {
      utf8::Append(l.utf8, c);
      ++l.count;
      l.ascii = l.ascii && c < 0x80;
      ++l.col;
      return;
    }
    if (l.ascii && c < 0x80) {
      l.utf8[l.col++] = static_cast<char>(c);
      return;
    }
    Widen();
  }
  if (l.col < l.chars.size()) {
    l.chars[l.col] = c;
  } else {
    l.chars.push_back(c);
  }
  ++l.col;
}

void TextScanner::PutRun(std::string_view run, double time) {
  Start(time);
  Line& l = line_;
  if (!l.wide && l.col == l.count) {
    l.utf8.append(run);
    l.count += run.size();
  } else if (!l.wide && l.ascii) {
    // Bytes are columns.
    l.utf8.replace(l.col, std::min(run.size(), l.count - l.col), run);
    l.count = l.utf8.size();
  } else {
    if (!l.wide) Widen();
    size_t end = l.col + run.size();
    if (end > l.chars.size()) l.chars.resize(end);
    std::copy(run.begin(), run.end(), l.chars.begin() + l.col);  // printable: no sign to extend
  }
  l.col += run.size();
}

}  // namespace kiv::recording
