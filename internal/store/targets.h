// Reading targets, shared by the target and access-right queries.
#pragma once

#include "internal/store/pg.h"

namespace kiv::store {

#define TARGET_COLUMNS                                                                    \
  "t.id, t.name, t.protocol, t.host, t.port, t.username, t.auth_method, t.host_key,"     \
  " t.description, t.keyboard_layout, t.folder, t.secret IS NOT NULL, t.created_at,"     \
  " t.secret, t.passphrase"

// One row selected with TARGET_COLUMNS from "targets t".
Target ScanTarget(const pg::Result& r, int row);

}  // namespace kiv::store
