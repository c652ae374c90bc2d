#include "cmd/kiv/commands.h"

#include "internal/base/errors.h"

namespace kiv::cli {

// The store, the server and the administrative commands land with their own
// packages; until then these commands stop after the configuration check.
void withStore(const StoreAction&) {
  config::Load();
  throw Error("base de données : accès non disponible dans cette version");
}

void Serve() { withStore([](store::Store&, const config::Config&) {}); }

void tlsCmd(const std::vector<std::string>&, std::ostream&) {
  config::Load();
  throw Error("tls : commande non disponible dans cette version");
}

void userCmd(const std::vector<std::string>&, std::ostream&) {
  withStore([](store::Store&, const config::Config&) {});
}

}  // namespace kiv::cli
