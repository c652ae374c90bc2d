#include "cmd/kiv/serve.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/kiv/cli.h"
#include "cmd/kiv/commands.h"
#include "internal/api/server.h"
#include "internal/auth/auth.h"
#include "internal/base/cores.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/http/blocking.h"
#include "internal/http/io_pool.h"
#include "internal/http/listener.h"
#include "internal/secure/secure.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/web/web.h"

namespace kiv::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kGrace = 10s;

std::string Day(std::chrono::system_clock::time_point t) {
  auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

void LogCertificate(const std::string& path) {
  tlsutil::Info info;
  try {
    info = tlsutil::Describe(path);
  } catch (const std::exception&) {
    return;
  }
  std::string names;
  for (const auto& n : info.Names) names += (names.empty() ? "" : ",") + n;
  log::Info("certificat HTTPS",
            {{"empreinte_sha256", info.Fingerprint}, {"noms", names}, {"expire", Day(info.NotAfter)}});
  if (info.NotAfter - std::chrono::system_clock::now() < std::chrono::days(30)) {
    log::Warn("le certificat expire bientôt", {{"expire", Day(info.NotAfter)}});
  }
}

// The background tasks: coroutines on their own strands, ended (and awaited)
// before the store is closed.
class Tasks {
 public:
  explicit Tasks(asio::io_context& ioc) : ioc_(ioc) {}
  ~Tasks() { StopAll(); }

  void Start(std::function<asio::awaitable<void>()> body) {
    Task& t = tasks_.emplace_back(asio::make_strand(ioc_));
    t.done = asio::co_spawn(t.strand, std::move(body),
                            asio::bind_cancellation_slot(t.cancel.slot(), asio::use_future));
  }

  void StopAll() {
    for (Task& t : tasks_) {
      asio::post(t.strand, [&t] { t.cancel.emit(asio::cancellation_type::terminal); });
    }
    for (Task& t : tasks_) t.done.wait();
    tasks_.clear();
  }

 private:
  struct Task {
    explicit Task(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;
    std::future<void> done;
  };

  asio::io_context& ioc_;
  std::list<Task> tasks_;
};

asio::awaitable<void> PurgeSessions(store::Store& st, config::Duration idle) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(5min);
    co_await tick.async_wait(asio::use_awaitable);
    try {
      int64_t n = co_await http::Blocking(http::Work::Store, [&] { return st.PurgeExpiredSessions(idle); });
      if (n > 0) log::Info("sessions purgées", {{"n", n}});
    } catch (const boost::system::system_error&) {
      throw;  // the task is being stopped
    } catch (const std::exception& e) {
      log::Error("purge des sessions", {{"err", e.what()}});
    }
  }
}

asio::awaitable<void> PurgeRecordings(store::Store& st, const config::Config& cfg) {
  if (cfg.RetentionDays == 0) co_return;  // recordings stay for ever
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(1h);
    co_await http::Blocking(http::Work::Store, [&] { purgeRecordingsPass(st, cfg, std::chrono::system_clock::now()); });
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// Each terminal holds a few descriptors: the usual soft limit of 1024 would
// stop the server at a few hundred sessions, long before its hard limit.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

std::shared_ptr<asio::ssl::context> prepareTLS(config::Config& cfg) {
  if (!cfg.TLSEnabled()) {
    if (tlsutil::IsLoopback(cfg.ListenAddr) || cfg.TrustProxy || cfg.AllowPlainHTTP) return nullptr;
    throw Error("refus d'écouter en HTTP en clair sur " + cfg.ListenAddr +
                " : activer KIV_TLS_SELF_SIGNED=true (ou KIV_TLS_CERT/KIV_TLS_KEY), ou écouter sur "
                "127.0.0.1 derrière un reverse proxy");
  }
  cfg.CookieSecure = true;
  std::string cert = cfg.TLSCert, key = cfg.TLSKey;
  if (cfg.TLSSelfSigned) {
    tlsutil::Ensured pair;
    try {
      pair = tlsutil::EnsureSelfSigned(cfg.DataDir);
    } catch (const std::exception&) {
      throw WrapCurrent("certificat auto-signé");
    }
    if (pair.created) log::Info("certificat auto-signé créé", {{"chemin", pair.files.cert}});
    cert = pair.files.cert;
    key = pair.files.key;
  }
  LogCertificate(cert);
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tlsutil::Config(ctx->native_handle(), cert, key);
  return ctx;
}

void purgeRecordingsPass(store::Store& st, const config::Config& cfg, store::Time now) {
  std::map<int64_t, std::string> expired;
  try {
    expired = st.ExpiredRecordings(store::RetentionCutoff(now, cfg.RetentionDays));
  } catch (const std::exception& e) {
    log::Error("recherche des enregistrements expirés", {{"err", e.what()}});
    return;
  }
  for (const auto& [id, path] : expired) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log::Error("suppression d'un enregistrement", {{"chemin", path}, {"err", ec.message()}});
      continue;  // the next pass tries again
    }
    try {
      st.MarkRecordingPurged(id);
      st.Audit(std::nullopt, "", "recording.purged",
               {{"session", id}, {"retention_days", cfg.RetentionDays}}, "");
    } catch (const std::exception&) {
      // The row stays as it is; nothing else to do.
    }
  }
  if (!expired.empty()) log::Info("enregistrements expirés supprimés", {{"n", expired.size()}});
}

void serve(store::Store& st, const config::Config& loaded) {
  config::Config cfg = loaded;
  secure::Box box = secure::NewBox(cfg.MasterKey);
  try {
    int64_t n = st.CloseDanglingAccessSessions();
    if (n > 0) log::Warn("sessions d'accès restées ouvertes après un arrêt, clôturées", {{"n", n}});
  } catch (const std::exception&) {
    // The start goes on; the rows are closed at a later start.
  }
  std::shared_ptr<asio::ssl::context> tls = prepareTLS(cfg);
  auth::Service authService = auth::New(st, cfg, box);
  std::unique_ptr<api::Server> server = api::New(cfg, st, authService, web::Static());
  http::HandlerFunc handler = server->Handler();

  RaiseOpenFileLimit();
  // One io thread per processor. On processors set aside for the server (its
  // affinity narrower than the machine) each is kept on its own: left free, a
  // woken io thread may be queued behind the other on one processor, for a
  // whole time slice, while the next one runs the recordings' idle-class
  // work. On processors shared with other programs the kernel places them.
  const unsigned cores = UsableCores();
  const unsigned io_threads = std::max(2u, cores);
  const bool pin = io_threads == cores && cores < std::thread::hardware_concurrency();
  http::IOPool pool(io_threads, [pin](unsigned i) {
    if (pin) PinToCore(i);
  });
  asio::io_context& ioc = pool.Main();

  // Whichever comes first: a signal (nullptr) or the listener's end. Shared,
  // because a late report may arrive while this function returns.
  struct First {
    std::promise<std::exception_ptr> value;
    std::once_flag once;
  };
  auto first = std::make_shared<First>();
  std::future<std::exception_ptr> outcome = first->value.get_future();
  auto report = [first](std::exception_ptr e) {
    std::call_once(first->once, [&] { first->value.set_value(e); });
  };
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([report](const boost::system::error_code& ec, int) {
    if (!ec) report(nullptr);
  });

  Tasks tasks(ioc);
  if (cfg.RecordSessions || cfg.RecordVNC || cfg.RetentionDays > 0) {
    tasks.Start([&] { return PurgeRecordings(st, cfg); });
  }
  tasks.Start([&] { return PurgeSessions(st, cfg.IdleTimeout); });

  log::Info("Kiv démarré", {{"version", kVersion},
                            {"adresse", cfg.ListenAddr},
                            {"https", tls != nullptr},
                            {"cookie_secure", cfg.CookieSecure}});
  std::optional<http::Listener> listener;
  try {
    auto frame = [&server](std::string_view path, http::Headers& h) { server->frameHeaders(path, h); };
    listener.emplace(ioc,
                     http::ListenerOptions{.address = cfg.ListenAddr,
                                           .tls = tls,
                                           .frame_headers = frame,
                                           .connection_executor = [&pool] { return pool.Next(); }},
                     handler);
  } catch (const std::exception&) {
    report(std::current_exception());
  }
  if (listener) {
    asio::co_spawn(ioc, listener->Serve(), [report](std::exception_ptr e) {
      report(e ? e : std::make_exception_ptr(Error("le serveur HTTP s'est arrêté")));
    });
  }

  std::exception_ptr failure = outcome.get();
  signals.cancel();
  if (failure) {
    tasks.StopAll();
    std::rethrow_exception(failure);
  }

  log::Info("arrêt en cours…");
  auto deadline = std::chrono::steady_clock::now() + kGrace;
  server->relays().EndAll(store::kEndReasonShutdown);
  std::exception_ptr stopped;
  try {
    asio::co_spawn(ioc, listener->Shutdown(deadline), asio::use_future).get();
  } catch (const std::exception&) {
    stopped = std::current_exception();
  }
  if (!server->relays().WaitEmpty(deadline) && !stopped) {
    stopped = std::make_exception_ptr(Error("arrêt des sessions en cours : délai dépassé"));
  }
  tasks.StopAll();
  pool.Stop();
  // Blocking work that outlived the grace (a dial, a scan) still uses the
  // server's objects and will hand its result to the io context: the
  // process ends here with the status of the stop, rather than free them
  // under that work.
  if (http::BlockingInFlight() > 0) {
    if (stopped) std::cerr << "erreur : " << Message(stopped) << "\n";
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(stopped ? 1 : 0);
  }
  if (stopped) std::rethrow_exception(stopped);
}

void Serve() { withStore(serve, /*announce=*/true); }

}  // namespace kiv::cli
