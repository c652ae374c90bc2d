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
void tlsCmd(const std::vector<std::string>& args, std::ostream& out);
void userCmd(const std::vector<std::string>& args, std::ostream& out);

}  // namespace kiv::cli
