// What the tests and benchmarks read from the settings their scripts export
// (scripts/test, the scripts under bench/) and from the files they leave.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/errors.h"

namespace kiv::harness {

// A setting the script must have exported; throws kiv::Error naming it.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw Error(std::string(name) + " manque : lancer par scripts/test ou par le script du banc");
  }
  return v;
}

// A file's whole text; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kiv::harness
