#include "internal/recording/text_scanner.h"

#include "internal/base/utf8.h"

namespace kiv::recording {

std::vector<TextLine> TextScanner::Feed(std::string_view output, double time) {
  std::vector<TextLine> done;
  while (!output.empty()) {
    utf8::Rune r = utf8::Decode(output);
    output.remove_prefix(r.size);
    char32_t c = r.value;
    switch (state_) {
      case State::Normal:
        if (c == 0x1B) {
          state_ = State::Escape;
        } else if (c == '\n') {
          done.push_back(Line());
          line_.clear();
          col_ = 0;
          started_ = false;
        } else if (c == '\r') {
          col_ = 0;
        } else if (c == '\b') {
          if (col_ > 0) --col_;
        } else if (c == '\t') {
          Put(' ', time);  // one column: tab stops are not kept
        } else if (c >= 0x20 && c != 0x7F && c != utf8::kReplacement) {
          Put(c, time);
        }
        break;
      case State::Escape:
        if (c == '(' || c == ')' || c == '*' || c == '+') {
          state_ = State::Charset;
        } else if (c == '[') {
          state_ = State::CSI;
        } else if (c == ']') {
          state_ = State::OSC;
        } else {
          state_ = State::Normal;
        }
        break;
      case State::CSI:
        if (c >= 0x40 && c <= 0x7E) state_ = State::Normal;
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
  return done;
}

TextLine TextScanner::Pending() const { return Line(); }

void TextScanner::Put(char32_t c, double time) {
  if (!started_) {
    start_ = time;
    started_ = true;
  }
  if (col_ < line_.size()) {
    line_[col_] = c;
  } else {
    line_.push_back(c);
  }
  ++col_;
}

TextLine TextScanner::Line() const {
  size_t end = line_.find_last_not_of(U' ');
  return {line_.substr(0, end == std::u32string::npos ? 0 : end + 1), start_};
}

}  // namespace kiv::recording
