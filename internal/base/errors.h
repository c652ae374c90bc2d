// One error type for the whole server. An error carries a French text and,
// optionally, the identity of a sentinel (ErrNotFound, ErrExists, ...), which
// survives wrapping so callers can test it with Is() instead of comparing text.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv {

// A sentinel is compared by address, never by text.
struct Sentinel {
  std::string_view text;
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, const Sentinel* kind = nullptr)
      : std::runtime_error(message), kind_(kind) {}
  explicit Error(const Sentinel& kind) : Error(std::string(kind.text), &kind) {}

  const Sentinel* kind() const noexcept { return kind_; }

 private:
  const Sentinel* kind_;
};

// True when err is (or wraps) the sentinel.
bool Is(const std::exception& err, const Sentinel& kind) noexcept;
bool Is(const std::exception_ptr& err, const Sentinel& kind) noexcept;

// "context : cause", keeping the cause's sentinel.
Error Wrap(std::string_view context, const std::exception& cause);
// The same, for the exception being handled (call inside a catch block).
Error WrapCurrent(std::string_view context);

// The text of an exception_ptr (empty when null).
std::string Message(const std::exception_ptr& err);

}  // namespace kiv
