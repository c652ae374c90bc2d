#include <cstdint>
#include <limits>

#include "internal/config/config.h"

namespace kiv::config {
namespace {

struct Unit {
  std::string_view name;
  int64_t nanos;
};

// Longest names first so "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // µs (micro sign)
    {"\xCE\xBCs", 1000},  // μs (Greek mu)
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60LL * 1000000000},
    {"h", 3600LL * 1000000000},
};

}  // namespace

bool ParseDuration(std::string_view s, Duration& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = Duration::zero();
    return true;
  }
  if (s.empty()) return false;

  // Accumulated in 128 bits and checked against 2^63 at each step.
  const __int128 limit = static_cast<__int128>(1) << 63;
  __int128 total = 0;
  while (!s.empty()) {
    __int128 whole = 0;
    bool digits = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      whole = whole * 10 + (s[0] - '0');
      if (whole > limit) return false;
      digits = true;
      s.remove_prefix(1);
    }
    __int128 frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (scale < limit) {  // further digits cannot change the result
          frac = frac * 10 + (s[0] - '0');
          scale *= 10;
        }
        digits = true;
        s.remove_prefix(1);
      }
    }
    if (!digits) return false;

    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (s.starts_with(u.name) &&
          (unit == nullptr || u.name.size() > unit->name.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) return false;
    s.remove_prefix(unit->name.size());

    __int128 part = whole * unit->nanos + frac * unit->nanos / scale;
    total += part;
    if (total > limit) return false;
  }
  if (!negative && total == limit) return false;
  int64_t ns = static_cast<int64_t>(negative ? -total : total);
  out = Duration(ns);
  return true;
}

}  // namespace kiv::config
