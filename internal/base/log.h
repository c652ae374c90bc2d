// The process-wide structured logger: one line per event on standard error,
//   time=2026-12-17T04:50:23.123Z level=INFO msg="serveur démarré" adresse=127.0.0.1:8080
// Values are quoted only when they need it.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kiv::log {

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}

  std::string_view key;
  std::string value;
};

void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

// Replaces the destination of log lines (standard error by default); each call
// receives one whole line with its newline. Tests use it to read what was logged.
void SetSink(std::function<void(std::string_view line)> sink);

// The line as written, without the time field; exposed for tests.
std::string Format(std::string_view level, std::string_view msg,
                   std::initializer_list<Attr> attrs);

}  // namespace kiv::log
