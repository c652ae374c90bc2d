// What several endpoints share: the target a caller may use, and the audit
// row of a request.
#include <nlohmann/json.hpp>

#include "internal/api/server.h"
#include "internal/auth/auth.h"
#include "internal/http/blocking.h"
#include "internal/http/respond.h"
#include "internal/store/store.h"

namespace kiv::api {

using http::Blocking;
using http::internalError;
using http::Request;
using http::Response;
using http::Work;
using http::writeError;


asio::awaitable<std::optional<store::Target>> Server::loadAllowedTarget(Request& req,
                                                                        Response& res) {
  int64_t id = pathID(req);
  const store::User& caller = identity(req).User;
  if (!caller.IsAdmin) {
    bool allowed = false;
    try {
      allowed = co_await Blocking(Work::Store, [&] { return st_.CanAccessTarget(caller.ID, id); });
    } catch (const std::exception& e) {
      internalError(res, e);
      co_return std::nullopt;
    }
    if (!allowed) {
      // Answered like a target that does not exist, so ids reveal nothing.
      nlohmann::json details = {{"target_id", id}};
      co_await auditReq(req, "access.denied", details);
      writeError(res, 404, "cible introuvable");
      co_return std::nullopt;
    }
  }
  std::optional<store::Target> target;
  try {
    target = co_await Blocking(Work::Store, [&] { return st_.TargetByID(id); });
  } catch (const std::exception& e) {
    if (Is(e, store::ErrNotFound)) {
      writeError(res, 404, "cible introuvable");
    } else {
      internalError(res, e);
    }
  }
  co_return target;
}

asio::awaitable<void> Server::auditReq(const Request& req, std::string_view event,
                                       const nlohmann::json& details) {
  const store::User& caller = identity(req).User;
  std::string ip = clientIP(req);
  try {
    co_await Blocking(Work::Store, [&] { st_.Audit(caller.ID, caller.Username, event, details, ip); });
  } catch (const std::exception&) {
    // An audit row never fails the request it describes.
  }
}

}  // namespace kiv::api
