/*
 * Brings the Bridge up in a fixed order, keeps it running until a quit or a signal, and takes it
 * down. runMain parses the flags and turns the outcome of run into an exit code. run builds the
 * log, bus, adapters, settings store and server, and hands copies of their shared pointers to
 * background threads through Wiring. Small guard objects clean up on early returns too, and since
 * locals die in reverse order, their place in run decides what stops first.
 */
#include "app/startup.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "adapters/midi/adapter.h"
#include "adapters/mixxx/adapter.h"
#include "adapters/mock/mock.h"
#include "adapters/virtualdj/adapter.h"
#include "adapters/virtualdj/plugin_settings.h"
#include "app/already_running.h"
#include "app/playback_log.h"
#include "config/config.h"
#include "core/bus.h"
#include "core/manager.h"
#include "desktop/tlsca.h"
#include "log/log.h"
#include "log/sink.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "server/pairing.h"
#include "server/server.h"
#include "server/status.h"
#include "settings/store.h"
#include "tray/clipboard.h"
#include "tray/system_facility.h"
#include "tray/tray.h"
#include "server/tls_front.h"
#include "util/mutex.h"

namespace bridge::app {
namespace {

using util::Error;
using util::Status;

// The server-error queue: holds at most one error.
class ErrorQueue {
 public:
  // The first error wins; later ones are dropped until take empties the slot.
  void put(Error e) {
    util::MutexLock lock(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<Error> take() {
    util::MutexLock lock(mu_);
    auto e = std::move(err_);
    // Moving from an optional leaves it engaged. Without the reset, put would refuse the next
    // error and a second take would return a hollow one.
    err_.reset();
    return e;
  }

 private:
  util::Mutex mu_;
  std::optional<Error> err_;
};

namespace vdj = adapters::virtualdj;

// What the background repairs need to reach.
struct Wiring {
  std::shared_ptr<core::Manager> mgr;
  std::shared_ptr<vdj::Adapter> virtualdj;
  std::shared_ptr<vdj::RunningSection> vdjSection;
  // Null until run has built the server, so a task that uses it must copy the Wiring after that
  // point.
  std::shared_ptr<server::Server> server;
  log::Logger logger;
  std::shared_ptr<adapters::mixxx::Adapter> mixxx;
  std::shared_ptr<adapters::midi::Adapter> midi;
  std::shared_ptr<settings::Store> store;
};

// Keeps trying to connect whatever adapter is active: 3, 6, 12, 24, then every 30 s.
void retryConnect(Wiring w, std::stop_token stop) {
  const auto& mgr = w.mgr;
  const auto& logger = w.logger;
  const util::Context ctx(stop);
  // The loop sleeps before its first try, because its callers have just seen a connect fail.
  auto wait = std::chrono::seconds(3);
  // A stop request ends the sleep and makes it return false, so the thread need not sit out a long
  // wait.
  while (ctx.sleepFor(wait)) {
    auto adapter = mgr->Active();
    if (!adapter) return;
    // The adapter may have been connected by another route during the wait. A failed capabilities
    // query counts as not connected.
    if (auto caps = adapter->Capabilities(ctx); caps && caps->Connected) return;
    // VirtualDJ's plugin may have been switched on since: when its settings change
    // the running section, the refresh reconfigures and connects the adapter itself.
    if (adapter == w.virtualdj && w.vdjSection) {
      const bool applied = w.vdjSection->Refresh(logger, [&](const config::VirtualDJConfig& merged) {
        w.virtualdj->Reconfigure(merged);
        if (auto st = w.virtualdj->Connect(util::Context(stop)); !st) {
          logger.debug("adapter_connect_retry_failed", {{"adapter", adapter->Name()}, {"err", st.error()}});
        }
      });
      // The callback's connect may have failed, so the loop does not return here; the capabilities
      // check of the next round decides whether the work is done.
      if (applied) {
        wait = std::min(wait * 2, std::chrono::seconds(30));
        continue;
      }
    }
    auto st = adapter->Connect(util::Context(stop));
    if (st) {
      logger.info("adapter_connected_on_retry", {{"adapter", adapter->Name()}});
      return;
    }
    logger.debug("adapter_connect_retry_failed", {{"adapter", adapter->Name()},
                                                 {"retryInSec", static_cast<std::int64_t>(wait.count())},
                                                 {"err", st.error()}});
    // Doubling is capped: 24 s would become 48 s and is cut to 30 s.
    wait = std::min(wait * 2, std::chrono::seconds(30));
  }
}

// Keeps reading a configuration file that was missing at start: every 5 s, 120 times.
void healConfig(std::string dir, Wiring w, std::stop_token stop) {
  const auto& logger = w.logger;
  const util::Context ctx(stop);
  // The sleeps add up to 600 s, so the repair gives up after about ten minutes, plus the time the
  // loads themselves take.
  for (int attempt = 1; attempt <= 120; ++attempt) {
    if (!ctx.sleepFor(std::chrono::seconds(5))) return;
    config::LoadOptions opts;
    opts.context = ctx;
    auto loaded = config::Load(dir, opts);
    // A failed load costs only this round; the file is read afresh in the next one.
    if (!loaded.ok()) continue;
    // The figure counts the sleeps alone: success on attempt 3 is logged as 15 seconds.
    logger.info("config_loaded_late", {{"configDir", dir}, {"afterSec", 5 * attempt}});
    if (w.store) w.store->AdoptConfig(loaded.config);
    w.server->SetConfigStatus(true, "");
    // The playback switch was set from the defaults at start, so the value from the file has to be
    // put in force here.
    setPlaybackLogging(loaded.config.PlaybackLogging());
    auto active = w.mgr->Active();
    // The null test matters in each of these branches, since two empty pointers compare equal.
    if (active && active == w.virtualdj) {
      auto detected = w.vdjSection->Apply(logger, loaded.config.VirtualDJ);
      w.virtualdj->Reconfigure(detected.merged);
      if (auto st = w.virtualdj->Connect(ctx); st) {
        logger.info("adapter_connected_after_late_config");
      } else {
        logger.warn("reconnect_after_late_config_failed", {{"err", st.error()}});
        // This runs on the current thread rather than starting another, so the repair task lives
        // on until the adapter connects, none is active or a stop is requested.
        retryConnect(w, stop);
      }
    } else if (active && active == w.mixxx) {
      (void)w.mixxx->Reconfigure(loaded.config.Mixxx);
      if (auto st = w.mixxx->Connect(ctx); st) {
        logger.info("adapter_connected_after_late_config");
      } else {
        logger.warn("reconnect_after_late_config_failed", {{"err", st.error()}});
        retryConnect(w, stop);
      }
    } else if (active && active == w.midi) {
      (void)w.midi->Reconfigure(loaded.config.MIDI);
      if (auto st = w.midi->Connect(ctx); st) {
        logger.info("adapter_connected_after_late_config");
      } else {
        logger.warn("reconnect_after_late_config_failed", {{"err", st.error()}});
        retryConnect(w, stop);
      }
    } else {
      logger.info("config_healed_no_adapter_reconfigure", {{"adapter", active ? active->Name() : std::string()}});
    }
    return;
  }
  // Reached only when all attempts are used up; a stop request returns from inside the loop and
  // logs nothing.
  logger.error("config_still_unreadable",
               {{"configDir", dir}, {"action", "restart the Bridge once the folder is readable"}});
}

}  // namespace

Status run(const Flags& flags) {
  const std::string version(kVersion);

  // 2-3. Configuration folder and file.
  auto dir = config::Dir();
  if (!dir) return std::unexpected(Error::wrap("config dir", dir.error()));
  auto loaded = config::Load(*dir);
  bool missing = false;
  if (loaded.error) {
    // Only a missing file lets the start go on with defaults. A file that exists but cannot be
    // read or parsed ends the run here, before the log is opened.
    if (!loaded.error->is(config::kNoConfig)) return std::unexpected(Error::wrap("load config", *loaded.error));
    missing = true;
  }
  config::Config cfg = loaded.config;
  // 4.
  if (flags.port != 0) cfg.Port = flags.port;

  // 5. The log, closed on every way out.
  auto opened = log::New(*dir, flags.debug);
  log::Logger logger = opened.logger;
  log::setDefault(logger);
  // Declared before the other guards and therefore destroyed after them, so the playback thread
  // and the background tasks can still log while they finish. The default logger is replaced
  // before the sink closes, so that it no longer points at a closed one.
  struct CloseLog {
    std::shared_ptr<log::Sink> sink;
    ~CloseLog() {
      log::setDefault(log::Logger());
      if (sink) (void)sink->Close();
    }
  } closeLog{opened.sink};
  if (auto st = opened.sink->SelfTest(); !st) {
    // This goes to standard error because the log itself is what failed.
    platform::writeStandardError("bridge: WARNING - the log file is not being written: " + st.error().message() +
                                 "\nbridge: the Bridge will keep running and will retry; see the status page for "
                                 "details.\n");
  }

  // 6.
  logger.info("bridge_starting", {{"version", version},
                                  {"port", cfg.Port},
                                  {"adapter", cfg.ActiveAdapter},
                                  {"configDir", *dir}});

  // 8. VirtualDJ's plugin settings: the merged section runs the adapter; only the
  // section the DJ configured is ever written back.
  auto vdjSection = std::make_shared<vdj::RunningSection>();
  // The merged section goes to the adapter below, while cfg keeps the section as configured. This
  // also has to precede the next step, whose message depends on where a token was found.
  const auto detected = vdjSection->Apply(logger, cfg.VirtualDJ);

  // 9.
  if (missing) {
    logger.error("config_not_read_using_defaults",
                 {{"configDir", *dir},
                  {"impact", detected.detection.TokenSource == "missing"
                                 ? "no VirtualDJ auth token from the config OR the plugin; the DJ software will "
                                   "reject every request"
                                 : "the DJ's own settings are not in play, but VirtualDJ's plugin supplied a token, "
                                   "so playback should still work"}});
  }

  // 10. Single instance.
  const bool tlsOn = cfg.TLS.Enabled || flags.tls;
  const std::string caFile = tlsOn ? *dir + "/" + std::string(desktop::kCACertFile) : std::string();
  // Checked before adapters connect and before the port is bound, so a second instance leaves
  // without competing for either. With HTTPS on, the path of the CA file goes along for the query.
  if (auto other = bridgeAlreadyRunning(cfg.Port, caFile)) {
    logger.error("already_running", {{"port", cfg.Port}, {"otherVersion", *other}});
    const std::string port = std::to_string(cfg.Port);
    return util::fail("another Bellwick Bridge (v" + *other + ") is already running on port " + port +
                      ".\nQuit it first — tray icon → Quit, or close its console window — then start this one "
                      "again.\nIts status page: http://127.0.0.1:" + port + "/");
  }

  // 11. Bus and playback log.
  auto bus = std::make_shared<core::Bus>();
  // Set before the subscription, so that the first event already follows the configured choice.
  setPlaybackLogging(cfg.PlaybackLogging());
  auto stopPlaybackLog = logPlayback(bus, logger);
  // Ends the playback thread on early returns and on exceptions that runMain catches. Being
  // declared after closeLog, it drains the queue while the sink is still open.
  struct StopPlayback {
    std::function<void()> stop;
    ~StopPlayback() {
      if (stop) stop();
    }
  } stopPlayback{stopPlaybackLog};

  // 12-13. Manager and adapters.
  auto mgr = std::make_shared<core::Manager>(bus, version);
  mgr->Register(std::make_shared<adapters::mock::Mock>());
  auto virtualdj = std::make_shared<vdj::Adapter>(detected.merged, util::systemClock(), logger);
  mgr->Register(virtualdj);
  // The server does not exist yet; its slot, like those of the other adapters and the store, is
  // filled in as each is built.
  Wiring wiring{mgr, virtualdj, vdjSection, nullptr, logger};
  auto mixxx = std::make_shared<adapters::mixxx::Adapter>(cfg.Mixxx, util::systemClock(), logger);
  mgr->Register(mixxx);
  wiring.mixxx = mixxx;
  auto midi = std::make_shared<adapters::midi::Adapter>(cfg.MIDI, util::systemClock(), logger);
  mgr->Register(midi);
  wiring.midi = midi;

  // 14-15. The settings store, with the VirtualDJ section in force.
  settings::StoreOptions storeOpts;
  storeOpts.version = version;
  storeOpts.setPlaybackLogging = [](bool on) { setPlaybackLogging(on); };
  auto store = std::make_shared<settings::Store>(cfg, mgr, logger, std::move(storeOpts));
  store->SetVirtualDJDetection(vdjSection);
  wiring.store = store;

  // Background repairs stop when the program leaves.
  std::stop_source background;
  std::vector<std::jthread> tasks;
  // The tasks watch tokens from this stop_source, not the one inside each jthread. A jthread's
  // destructor would signal only its own source and then join, so the request must be made here
  // first, or leaving could block until a retry succeeds by itself. Clearing the vector then joins
  // the threads.
  struct StopTasks {
    std::stop_source& src;
    std::vector<std::jthread>& tasks;
    ~StopTasks() {
      src.request_stop();
      tasks.clear();
    }
  } stopTasks{background, tasks};

  // 16. Select the configured (or requested) adapter, falling back to the simulator.
  const std::string wanted = flags.adapter.empty() ? cfg.ActiveAdapter : flags.adapter;
  if (!mgr->Select(wanted)) {
    logger.warn("adapter_not_found_falling_back_to_mock", {{"requested", wanted}});
    mgr->Select("mock");
  }

  // 17. Connect it, or keep trying in the background.
  if (auto active = mgr->Active()) {
    // This first connect runs on the main thread, so start-up waits for it. A failure is not
    // fatal: the server still comes up and the retry goes on beside it.
    if (auto st = active->Connect(util::Context()); !st) {
      logger.warn("adapter_connect_failed", {{"adapter", active->Name()}, {"err", st.error()}});
      // The Wiring is copied while its server is still null, which is fine because retryConnect
      // does not touch that member.
      tasks.emplace_back([wiring, tok = background.get_token()] { retryConnect(wiring, tok); });
    }
  }

  // 18. Pairing store and server.
  auto pairings = std::make_shared<server::PairingStore>(*dir, nullptr, logger);
  server::ServeOptions serveOpts;
  // Port 0 lets the system choose a free port; the real number is known only once the server has
  // started.
  if (tlsOn) serveOpts.listenPort = 0;  // behind the TLS front, on a private loopback port
  auto srv = std::make_shared<server::Server>(mgr, bus, pairings, logger, version, cfg, serveOpts);
  wiring.server = srv;
  srv->SetLogHealth(opened.sink);
  // 20. The settings behind the status page.
  {
    server::SettingsOps ops;
    ops.read = [store] { return settings::ToJson(store->Read()); };
    ops.apply = [store](const util::Json& body) -> Status {
      auto update = settings::DecodeUpdate(body);
      // Unreadable input gets a code of its own, so that it can be told from a failure to apply
      // settings that were understood.
      if (!update) return util::fail(update.error().message(), std::string(server::kUnreadableSettings));
      return store->Apply(*update);
    };
    ops.installMapping = [store]() -> util::Result<server::SettingsOps::Mapping> {
      auto done = store->InstallMapping();
      if (!done) return std::unexpected(done.error());
      return server::SettingsOps::Mapping{done->dir, done->note};
    };
    server::SetSettingsOps(*srv, std::move(ops));
  }

  // 19.
  if (missing) {
    // Must follow the server's creation: healConfig reports to wiring.server, and the lambda takes
    // its copy of the Wiring here.
    tasks.emplace_back([d = *dir, wiring, tok = background.get_token()] { healConfig(d, wiring, tok); });
  }

  // 22. HTTPS material.
  std::string scheme = "http";
  std::optional<server::TlsFront::Options> frontOpts;
  std::unique_ptr<server::TlsFront> front;
  if (tlsOn) {
    auto made = desktop::EnsureServerCert(*dir);
    // A certificate failure ends the run; there is no fallback to plain HTTP once HTTPS was asked
    // for.
    if (made.error) return std::unexpected(Error::wrap("tls cert", *made.error));
    logger.info("tls_enabled", {{"caCert", made.paths.CACert}});
    logger.info("trust_ca_hint", {{"macos", "security add-trusted-cert -r trustRoot -k "
                                            "~/Library/Keychains/login.keychain-db \"" +
                                                made.paths.CACert + "\""}});
    scheme = "https";
    frontOpts.emplace();
    // The front takes the configured port, which the server gave up above, so the public address
    // is the same with and without HTTPS.
    frontOpts->port = cfg.Port;
    frontOpts->certFile = made.paths.LeafCert;
    frontOpts->keyFile = made.paths.LeafKey;
  }

  // 23-24. Serve.
  const std::string statusURL = scheme + "://127.0.0.1:" + std::to_string(cfg.Port) + "/";
  ErrorQueue serverErrors;
  // Goes from the outside in: the front first, as it forwards to the server, then the server, then
  // the adapter that requests may still be using. The front is null without HTTPS or when the
  // server failed to start.
  auto shutdown = [&] {
    if (front) front->Stop();
    srv->Stop();
    if (auto active = mgr->Active()) (void)active->Disconnect(util::Context());
    logger.info("bridge_stopped");
  };
  logger.info("listening", {{"addr", "127.0.0.1:" + std::to_string(cfg.Port)},
                            {"scheme", scheme},
                            {"statusURL", statusURL}});
  auto serving = srv->Start();
  if (serving && frontOpts) {
    // The front hands the decrypted bytes to the server's private port.
    frontOpts->backendPort = srv->ListenPort();
    front = std::make_unique<server::TlsFront>(*frontOpts);
    serving = front->Start();
  }
  if (!serving) {
    // The error is parked rather than returned, so that the wait loop below picks it up and
    // shutdown still runs.
    serverErrors.put(serving.error());
  } else if (flags.headless) {
    std::printf("Bellwick Bridge %s: status page and API on %s (Ctrl-C stops it)\n", version.c_str(),
                statusURL.c_str());
    std::fflush(stdout);
  }

  // 26. With a tray (the Windows program): the menu runs until the DJ quits. A
  // system without a tray waits for a signal as headless does.
  std::optional<Error> ended;
  std::unique_ptr<tray::Facility> facility;
  // After a failed start no tray is made; control falls through to the loop, which finds the
  // queued error before it waits at all.
  if (!flags.headless && serving) facility = tray::NewSystemFacility();
  if (facility) {
    tray::Actions actions;
    actions.Version = version;
    actions.StatusURL = statusURL;
    // The callbacks hold their own copies of the shared pointers and strings, so they do not
    // depend on the locals of run.
    actions.PendingPIN = [pairings]() -> std::pair<std::string, bool> {
      if (auto p = pairings->NewestPending()) return {p->pin, true};
      return {std::string(), false};
    };
    actions.TrustState = [] { return false; };
    actions.OnTrustCA = []() -> Status {
      return util::fail("tlsca: trusting the CA from the Bridge is only supported on a Mac-built binary");
    };
    actions.OnOpenStatus = [statusURL] { platform::openURL(statusURL); };
    actions.OnUnpairAll = [pairings, logger] {
      const int revoked = pairings->RevokeAll();
      logger.info("unpair_all", {{"revoked", revoked}});
    };
    actions.OnQuit = [logger] { logger.info("quit_requested"); };
    actions.CopyToClipboard = [](const std::string& text) { return tray::copyToClipboard(text); };
    tray::Run(*facility, std::move(actions));
    shutdown();
    if (auto e = serverErrors.take()) return std::unexpected(*e);
    return {};
  }

  // 25. Headless: wait for a signal.
  for (;;) {
    // The queue is looked at before each wait, and the wait is limited to two seconds so that the
    // loop comes back to it.
    if (auto e = serverErrors.take()) {
      ended = std::move(e);
      break;
    }
    if (auto sig = platform::waitForSignal(std::chrono::seconds(2)); !sig.empty()) {
      logger.info("signal_received", {{"signal", sig}});
      break;
    }
  }
  shutdown();
  if (ended) return std::unexpected(*ended);
  if (auto e = serverErrors.take()) return std::unexpected(*e);
  return {};
}

// Exit codes: 2 for bad arguments, 1 for a failed run, 0 for a normal end or for help.
int runMain(const std::vector<std::string>& args) {
  auto flags = parseFlags(args);
  if (!flags) {
    platform::writeStandardError(flags.error().message() + "\n" + usage());
    return 2;
  }
  if (flags->help) {
    platform::writeStandardError(usage());
    return 0;
  }
  Status st;
  try {
    st = run(*flags);
  } catch (const std::exception& e) {
    // By the time this runs, the guards in run have already closed the log, so the text reaches
    // the user through standard error below.
    st = util::fail(std::string("unexpected failure: ") + e.what());
  }
  if (!st) {
    platform::writeStandardError("bridge: " + st.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace bridge::app
