// The route table: every endpoint of the API with its middleware chain. An
// endpoint file defines its Server member and adds its line here.
#include "internal/api/server.h"

namespace kiv::api {

std::vector<Route> Server::routes() {
  return {
      {"GET /healthz", {}, &Server::handleHealth},
      {"GET /", {}, &Server::handleStatic},
  };
}

}  // namespace kiv::api
