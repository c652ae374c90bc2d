// The lines of a cast as the search reads them, without building a JSON value
// for each: the writer's own form of an event, [time,"code","text"] with no
// white space, is read here; a line in any other form is left to a JSON
// parser, so that the answer is always the one a parser would give.
#pragma once

#include <string_view>

namespace kiv::recording {

enum class CastLine {
  Output,  // an output event: its time and text are read
  Other,   // never an output event: another code, whatever follows it
  Unsure,  // not in the writer's form: a JSON parser decides
};

// Reads line, a cast line without its newline. For an output event, time is
// its time and text what follows the opening quote of its text: the inside
// of the JSON string, its closing quote and "]", not checked yet (the
// scanner's FeedJSON reads and checks it in one pass).
CastLine ReadCastLine(std::string_view line, double& time, std::string_view& text);

// True when text is the inside of a JSON string as a parser takes it (valid
// UTF-8, no raw control character, valid escapes), then its closing quote
// and "]".
bool StringThenEnd(std::string_view text);

inline constexpr char32_t kBadEscape = 0xFFFFFFFF;

// The character of the JSON escape that follows a backslash at the start of
// s (a surrogate pair counts as one), and in used the bytes it takes;
// kBadEscape when a parser would refuse it.
char32_t ReadEscape(std::string_view s, size_t& used);

}  // namespace kiv::recording
