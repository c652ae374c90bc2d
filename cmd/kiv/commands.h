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
// runs the action and closes the store on every way out.
void withStore(const StoreAction& action);

void Serve();
// kiv tls [info|regen]: describes or renews the HTTPS certificate.
void tlsCmd(const std::vector<std::string>& args, std::ostream& out);
// kiv user list|add|passwd|reset-mfa|disable|enable|unlock; err receives the
// option summary when an option is not understood.
void userCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kiv::cli
