// The adapter contract every kind of DJ software is reached through, the
// optional provider interfaces discovered on the active adapter at request
// time, and the listener registry every adapter uses to hand out its events.
//
// Every adapter: no operation holds the adapter's lock across a request to the DJ software, and State and
// Capabilities (what the status page and /v1/state call) never wait on it: they answer from what the adapter last
// learned (its poll, its frames, its feedback).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::core {

using util::Context;
using util::Error;
using util::Result;
using util::Status;

// A command's answer together with the error of a failed exchange, when there was one.
// A refusal is a result with no error; an error means the exchange with the DJ
// software itself failed (the API answers 502).
struct CommandOutcome {
  CommandResult result;
  std::optional<Error> err;
  // The exchange failed before the DJ software could have carried anything out
  // (nothing listening, the request never sent whole): a retry is sent afresh.
  bool nothingSent = false;

  bool failed() const { return err.has_value(); }
};

// VerifyMapping always yields a status, also together with an error.
struct VerifyOutcome {
  MappingStatus status;
  std::optional<Error> err;
};

using Listener = std::function<void(const Event&)>;
using Unsubscribe = std::function<void()>;

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual Result<core::Capabilities> Capabilities(const Context& ctx) = 0;
  virtual Status Connect(const Context& ctx) = 0;
  virtual Status Disconnect(const Context& ctx) = 0;
  virtual CommandOutcome LoadTrack(const Context& ctx, const LoadTrackCommand& cmd) = 0;
  virtual std::string Name() const = 0;
  virtual CommandOutcome PauseDeck(const Context& ctx, const DeckCommand& cmd) = 0;
  virtual CommandOutcome PlayDeck(const Context& ctx, const DeckCommand& cmd) = 0;
  virtual CommandOutcome Rewind(const Context& ctx, const DeckCommand& cmd) = 0;
  virtual Result<std::vector<TrackSearchResult>> SearchTracks(const Context& ctx,
                                                              const TrackSearchQuery& query) = 0;
  virtual CommandOutcome SetSpeed(const Context& ctx, const SpeedCommand& cmd) = 0;
  virtual CommandOutcome StartContinuous(const Context& ctx, const ContinuousCommand& cmd) = 0;
  virtual Result<PlaybackState> State(const Context& ctx) = 0;
  virtual CommandOutcome StopAfterCurrent(const Context& ctx) = 0;
  virtual CommandOutcome StopContinuous(const Context& ctx) = 0;
  // Registers a listener for every event emitted from now on; the returned
  // function removes exactly that listener and is harmless to call twice.
  virtual Unsubscribe Subscribe(Listener listener) = 0;
  virtual CommandOutcome UnloadDeck(const Context& ctx, const DeckCommand& cmd) = 0;
  virtual VerifyOutcome VerifyMapping(const Context& ctx, const TrackMapping& mapping) = 0;
};

// ---- Provider interfaces (optional operations of some adapters) ---------------------------

struct LibraryListing {
  std::vector<LibraryTrack> tracks;
  std::vector<LibraryField> fields;
};

class libraryProvider {
 public:
  virtual ~libraryProvider() = default;
  virtual Result<LibraryListing> LibraryTracks(const Context& ctx) = 0;
  // The listing already encoded as the listing answer (encodeLibraryListing in core/json.h), for an adapter
  // that keeps it while its library files are unchanged; nullptr when it keeps none, and the caller lists and
  // encodes.
  virtual Result<std::shared_ptr<const std::string>> EncodedLibraryTracks(const Context&) {
    return std::shared_ptr<const std::string>();
  }
};

struct PreparedQueue {
  std::string path;
  std::int64_t tracks = 0;
};

class preparer {
 public:
  virtual ~preparer() = default;
  virtual Result<PreparedQueue> PrepareContinuous(const Context& ctx, const std::vector<QueueItem>& window) = 0;
};

class sideviewProvider {
 public:
  virtual ~sideviewProvider() = default;
  virtual Result<core::SideviewList> SideviewList(const Context& ctx, const std::string& name) = 0;
};

class automixControl {
 public:
  virtual ~automixControl() = default;
  virtual bool AutomixOn(const Context& ctx) = 0;
  virtual Status SetAutomix(const Context& ctx, bool on) = 0;
};

class queueProvider {
 public:
  virtual ~queueProvider() = default;
  virtual Result<std::vector<std::string>> ReplaceAutomixQueue(const Context& ctx,
                                                               const std::vector<std::string>& paths) = 0;
  virtual Result<core::SideviewList> SideviewList(const Context& ctx, const std::string& name) = 0;
};

class karaokeRotationProvider {
 public:
  virtual ~karaokeRotationProvider() = default;
  virtual Result<KaraokeRotationResult> SetKaraokeRotation(const Context& ctx,
                                                           const std::vector<KaraokeRow>& rows) = 0;
};

// The provider P of an adapter, or nullptr when it does not offer it.
template <class P>
P* providerOf(Adapter* adapter) {
  return dynamic_cast<P*>(adapter);
}

// ---- Listener registry ----------------------------------------------------------------------

// The listener pattern every adapter follows: listeners filed under ever-increasing
// keys, and events stamped with the adapter's identity and delivered outside the lock
// so that a listener may call back into the adapter.
class ListenerRegistry {
 public:
  ListenerRegistry(std::string adapterName, std::shared_ptr<util::Clock> clock);

  Unsubscribe Subscribe(Listener listener);

  // Stamps adapter, adapterVersion and (when unset) ts, then calls every listener
  // in the calling thread, each with its own copy, with no lock held.
  void Emit(Event event);

  std::size_t size() const;

 private:
  struct Shared {
    util::Mutex mu;
    std::map<std::int64_t, Listener> listeners GUARDED_BY(mu);
    std::int64_t next GUARDED_BY(mu) = 0;
  };

  // Constant after construction.
  const std::string name_;
  const std::shared_ptr<util::Clock> clock_;
  // The unsubscribe functions refer to it weakly: they stay safe after the registry
  // is gone and never keep listeners (and what they capture) alive.
  const std::shared_ptr<Shared> shared_;
};

}  // namespace bridge::core
