// Test support: runs the built kiv program as an operator would.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kiv::cli::testing {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] is the program) with exactly the given environment,
// standard input fed from input, and collects both outputs.
Result Run(const std::vector<std::string>& argv, const std::string& input,
           const std::map<std::string, std::string>& env);

// The kiv program built beside the test.
std::string KivPath();

}  // namespace kiv::cli::testing
