// Applying numbered SQL migrations (the embedded ones, or a test's own list).
#pragma once

#include <span>

#include "internal/base/embed.h"
#include "internal/store/pool.h"

namespace kiv::embedded {
// The files under internal/store/migrations, carried inside the program.
std::span<const kiv::EmbeddedFile> StoreMigrations();
}

namespace kiv::store {

// Applies the files named migrations/NNN_name.sql among files, in byte order
// of their names, each in its own transaction under advisory lock 7319, and
// records each version in schema_migrations. Stops at the first failure.
void ApplyMigrations(pg::Pool& db, std::span<const EmbeddedFile> files);

}  // namespace kiv::store
