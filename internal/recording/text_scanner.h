// Rebuilds the lines of a terminal's output as a person saw them: escape
// sequences are dropped, carriage returns and backspaces move the cursor over
// the line being built. Characters are taken in the order they arrive, not by
// screen position. One scanner serves a whole cast, so sequences and lines
// may span output events.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kiv::recording {

// A line as shown, trailing spaces removed. It is held as UTF-8 while it is
// written from left to right, or rewritten in ASCII (the bulk of a
// terminal's output), and as code points once a rewrite touches a line
// with other characters.
struct ScreenLine {
  bool wide = false;
  bool ascii = false;         // when not wide: every byte is ASCII
  std::string_view utf8;      // when not wide
  std::u32string_view chars;  // when wide
  double start = 0;           // time of the event that printed its first character
};

// Takes a completed line; returns false to stop the scan.
using LineSink = std::function<bool(const ScreenLine&)>;

class TextScanner {
 public:
  enum class Fed {
    All,      // every line completed was handed over
    Stopped,  // done asked to stop
    Refused,  // not a JSON string: the scanner is as it was before
  };

  // Hands each line completed by output (UTF-8; invalid bytes are dropped),
  // printed at time, to done.
  Fed Feed(std::string_view output, double time, const LineSink& done);
  // The same for output still written as a JSON string: json is what
  // follows its opening quote (ReadCastLine). Its escapes are read and it is
  // checked as a parser checks it (then its closing quote and "]") as it
  // goes; a string the parser would refuse leaves the scanner as it was, and
  // the lines handed to done meanwhile are to be forgotten.
  Fed FeedJSON(std::string_view json, double time, const LineSink& done);
  // The line still being built.
  ScreenLine Pending() const;

 private:
  enum class State { Normal, Escape, CSI, OSC, OSCEscape, Charset };

  struct Line {
    bool wide = false;
    bool ascii = true;  // utf8 holds only ASCII
    std::string utf8;
    size_t count = 0;  // characters in utf8
    std::u32string chars;
    size_t col = 0;  // never beyond the line's end
    double start = 0;
    bool started = false;

    // Empty, keeping its room.
    void Clear() {
      wide = false;
      ascii = true;
      utf8.clear();
      count = 0;
      chars.clear();
      col = 0;
      started = false;
    }
  };

  template <bool kJSON>
  Fed Scan(std::string_view text, double time, const LineSink& done);
  void Start(double time);
  void Put(char32_t c, double time);
  // Printable ASCII put in one go.
  void PutRun(std::string_view run, double time);
  void Widen();
  void Escaped(char32_t c);

  State state_ = State::Normal;
  Line line_;
  // Lines up to this size are copied to go back to; longer ones have their
  // string checked before it is read.
  static constexpr size_t kCopiedLine = 4096;
  // Where FeedJSON started, to go back to.
  State saved_state_ = State::Normal;
  Line saved_line_;
};

}  // namespace kiv::recording
