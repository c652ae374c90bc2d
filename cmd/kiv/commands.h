// The commands of kiv that need the configuration or the database.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace kiv::store {
class Store;
}

namespace kiv::cli {

using StoreAction = std::function<void(store::Store&, const config::Config&)>;

// Loads the configuration, opens the store, applies the pending migrations,
// runs the action and closes the store on every way out. With announce, a log
// line says what comes before each wait on the database (a busy machine or
// database, or another server migrating, can hold a start for long).
void withStore(const StoreAction& action, bool announce = false);

void Serve();
// kiv tls [info|regen]: describes or renews the HTTPS certificate.
void tlsCmd(const std::vector<std::string>& args, std::ostream& out);
// kiv user list|add|passwd|reset-mfa|disable|enable|unlock; err receives the
// option summary when an option is not understood.
void userCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kiv::cli
