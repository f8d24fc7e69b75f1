// The cursor loader: loads the queue's rows one by one through the DJ software's
// library selection, because plain MIDI cannot name a file. The DJ imports the
// queue file and selects its first row; from then on the Bridge presses a deck's
// load note on the current row and moves on by pressing the down note once per
// track. The Bridge cannot see the selection, so every load must be confirmed — by
// the DJ software's load light, by djay's own load history, or by whichever of the
// two answers first — and the first doubt stops loading for good until the queue is
// handed over again (Arm), rather than risk playing the wrong song.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/midi/auto_advance.h"
#include "adapters/midi/feedback.h"
#include "adapters/midi/protocol.h"
#include "adapters/midi/queue.h"
#include "core/model.h"
#include "djaylib/djaylib.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::midi {

inline constexpr std::string_view kSourceMidiFeedback = "midiFeedback";
inline constexpr std::string_view kSourceDjayLibrary = "djayLibrary";

// Carried by a loading error that came after the load note was pressed: the deck
// may hold (or play) a track, so the outcome is unknown rather than refused.
inline constexpr std::string_view kLoadSentCode = "midi_load_sent";

// What a confirmer learned about a load.
struct Confirmation {
  std::string Source;  // kSourceMidiFeedback or kSourceDjayLibrary
  std::string TrackUUID;
  std::string Title;
  std::string FilePath;
  double DurationSec = 0;
  bool Identified() const { return !TrackUUID.empty() || !FilePath.empty(); }
};

// Observes loads onto decks.
class loadConfirmer {
 public:
  // A reservation for the next load of one deck. wait blocks until a load is seen
  // (the confirmation) or the context ends (nothing); cancel releases what was
  // reserved and must be called once the caller is done. ok is false when a load on
  // that deck is already being watched; wait and cancel then do nothing.
  struct Expectation {
    std::function<std::optional<Confirmation>(const util::Context&)> wait;
    std::function<void()> cancel;
    bool ok = false;
  };
  virtual ~loadConfirmer() = default;
  virtual Expectation ExpectLoad(int deck) = 0;
  // The names of the confirmation sources, for messages.
  virtual std::vector<std::string> sources() const = 0;
};

// Confirms by the deck's load light.
std::shared_ptr<loadConfirmer> newMidiConfirmer(std::shared_ptr<FeedbackListener> fb);
// Confirms by djay's load history: the newest load not already recorded when the
// load was expected (whatever deck djay names).
std::shared_ptr<loadConfirmer> newLibraryConfirmer(std::shared_ptr<djaylib::Library> lib);
// Confirms by whichever member answers first.
std::shared_ptr<loadConfirmer> newRaceConfirmer(std::vector<std::shared_ptr<loadConfirmer>> members);

// What the cursor loader presses and reports through the adapter.
class cursorKeys {
 public:
  virtual ~cursorKeys() = default;
  virtual util::Status BrowseDown() = 0;
  virtual util::Status LoadSelected(int deck) = 0;
  // Presses a deck button, telling auto-advance first that the Bridge sent it.
  virtual util::Status PressDeck(int deck, Function f) = 0;
  virtual void EmitEvent(core::Event e) = 0;
};

struct CursorLoaderOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);       // for a confirmation
  std::chrono::nanoseconds settle = std::chrono::milliseconds(120);  // after moving the selection
};

// "your DJ software loaded %q, not %q — ..." when the confirmed file is not the
// row's (both paths known and different in normalised form); else empty.
std::string identityMismatch(const Confirmation& c, const playlist::Track& row);
// The confirmation's title, else its file name, else "an unnamed track".
std::string displayOf(const Confirmation& c);
// "confirmed by <source>[ as <display>][ (length differs ...)]".
std::string confirmationNote(const Confirmation& c, const playlist::Track& row);

class CursorLoader final : public autoadvance::Loader {
 public:
  // Refuses to be built without keys or without a confirmer. Not armed.
  static util::Result<std::unique_ptr<CursorLoader>> New(cursorKeys* keys, std::shared_ptr<loadConfirmer> confirm,
                                                         CursorLoaderOptions opts = {});

  // The queue has been handed over: armed, no doubt, nothing loaded yet.
  void Arm();
  // Records why the Bridge no longer knows where the selection is (the first reason stays).
  void Desync(const std::string& reason);
  // Loads the row under the selection (after moving it on, except for the first load
  // after Arm) onto the deck, confirms it, cues and starts the deck.
  util::Status LoadAndPlay(const util::Context& ctx, int deck, const playlist::Track& row) override;

  bool Armed() const;
  std::string Desynced() const;
  int Loaded() const;

  struct Passkey {
   private:
    Passkey() = default;
    friend class CursorLoader;
  };
  CursorLoader(Passkey, cursorKeys* keys, std::shared_ptr<loadConfirmer> confirm, CursorLoaderOptions opts);

 private:
  // Constant after construction.
  cursorKeys* const keys_;
  const std::shared_ptr<loadConfirmer> confirm_;
  const CursorLoaderOptions opts_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  bool armed_ GUARDED_BY(mu_) = false;
  std::string desynced_ GUARDED_BY(mu_);
  int loaded_ GUARDED_BY(mu_) = 0;
};

}  // namespace bridge::adapters::midi
