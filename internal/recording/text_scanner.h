// Rebuilds the lines of a terminal's output as a person saw them: escape
// sequences are dropped, carriage returns and backspaces move the cursor over
// the line being built. Characters are taken in the order they arrive, not by
// screen position. One scanner serves a whole cast, so sequences and lines
// may span output events.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::recording {

struct TextLine {
  std::u32string Text;  // trailing spaces removed
  double Start = 0;     // time of the event that printed its first character
};

class TextScanner {
 public:
  // The lines completed by output (UTF-8; invalid bytes are dropped) printed at time.
  std::vector<TextLine> Feed(std::string_view output, double time);
  // The line still being built.
  TextLine Pending() const;

 private:
  enum class State { Normal, Escape, CSI, OSC, OSCEscape, Charset };

  void Put(char32_t c, double time);
  TextLine Line() const;

  State state_ = State::Normal;
  std::u32string line_;
  size_t col_ = 0;
  double start_ = 0;
  bool started_ = false;
};

}  // namespace kiv::recording
