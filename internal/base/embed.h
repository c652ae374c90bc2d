// A file carried inside the program (see cmake/Embed.cmake).
#pragma once

#include <string_view>

namespace kiv {

struct EmbeddedFile {
  std::string_view path;  // relative, '/'-separated
  std::string_view data;
};

}  // namespace kiv
