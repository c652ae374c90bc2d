// The web client's files, carried inside the program.
#pragma once

#include <span>

#include "internal/base/embed.h"

namespace kiv::web {

// Every file of the web client, by its path relative to static/
// ("index.html", "vendor/xterm.js", ...).
std::span<const kiv::EmbeddedFile> Static();

}  // namespace kiv::web
