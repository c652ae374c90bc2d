#include "cmd/kiv/commands.h"

#include "internal/base/errors.h"
#include "internal/store/store.h"

namespace kiv::cli {

void withStore(const StoreAction& action) {
  config::Config cfg = config::Load();
  store::Store st = store::Open(cfg.DatabaseURL);
  struct Closer {
    store::Store& st;
    ~Closer() { st.Close(); }
  } closer{st};
  st.Migrate();
  action(st, cfg);
}

}  // namespace kiv::cli
