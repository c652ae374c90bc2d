// kiv serve: builds the running bastion, serves until SIGINT or SIGTERM, then
// stops gracefully; also the choice between HTTPS and plain HTTP and the
// recording purge.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/store/store.h"

namespace boost::asio::ssl {
class context;
}

namespace kiv::cli {

// The serve sequence, run by withStore.
void serve(store::Store& st, const config::Config& cfg);

// The TLS server context, or none for plain HTTP (loopback, behind a trusted
// proxy, or allowed); with TLS on, cfg.CookieSecure becomes true. Throws when
// plain HTTP is not allowed on the address.
std::shared_ptr<boost::asio::ssl::context> prepareTLS(config::Config& cfg);

// One pass of the recording purge: deletes the recordings whose session
// started more than RetentionDays calendar days before now and has ended.
void purgeRecordingsPass(store::Store& st, const config::Config& cfg, store::Time now);

}  // namespace kiv::cli
