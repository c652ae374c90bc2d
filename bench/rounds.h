// Figures measured side by side on a shared machine: the sides of a
// comparison run in rotating rounds, each round starting with the next side,
// so that other load weighs on all sides alike; a ratio is the median of the
// rounds' ratios, printed with the machine's load average.
#pragma once

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kiv::bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The load average over 1, 5 and 15 minutes, as /proc/loadavg gives it.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Each side's figure in every round: figures[side][round].
inline std::vector<std::vector<double>> Rounds(int rounds, const std::vector<std::function<double()>>& sides) {
  std::vector<std::vector<double>> figures(sides.size(), std::vector<double>(rounds));
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < sides.size(); ++k) {
      size_t side = (r + k) % sides.size();
      figures[side][r] = sides[side]();
    }
  }
  return figures;
}

// The median over the rounds of a[r] / b[r].
inline double MedianRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t r = 0; r < a.size() && r < b.size(); ++r) ratios.push_back(a[r] / b[r]);
  return Median(ratios);
}

}  // namespace kiv::bench
