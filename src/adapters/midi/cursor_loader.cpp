/*
 * Brings a queue row onto a deck through key presses and confirms the load before the deck is cued
 * or started. LoadAndPlay drives it: move the selection, reserve a confirmation, press load, wait,
 * compare the result with the row, report it, then press cue and play. The confirmers share one
 * reserve, wait and cancel contract, and a race runs several of them as one. Calls share armed_,
 * desynced_ and loaded_ under mu_. Arm must come before the first load, and a recorded doubt
 * blocks further loads until Arm is called again.
 */
#include "adapters/midi/cursor_loader.h"

#include <fmt/format.h>

#include <cmath>
#include <stop_token>
#include <thread>
#include <utility>

#include "adapters/midi/text.h"
#include "util/unicode.h"

namespace bridge::adapters::midi {
namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A loading error; marked when the load note had already gone out.
util::Error loadError(std::string message, bool loadSent) {
  return util::Error(std::move(message), loadSent ? std::string(kLoadSentCode) : std::string());
}

// ---- Confirmers ----------------------------------------------------------------------------

class midiConfirmer final : public loadConfirmer {
 public:
  explicit midiConfirmer(std::shared_ptr<FeedbackListener> fb) : fb_(std::move(fb)) {}

  // Wraps the listener's yes-or-no wait. A light carries no identity, so title, path and length
  // stay empty and the later comparison with the row finds nothing to object to.
  Expectation ExpectLoad(int deck) override {
    FeedbackListener::LoadWait w = fb_->ExpectLoad(deck);
    Expectation e;
    e.ok = w.ok;
    e.cancel = std::move(w.cancel);
    e.wait = [wait = std::move(w.wait)](const util::Context& ctx) -> std::optional<Confirmation> {
      if (!wait(ctx)) return std::nullopt;
      return Confirmation{std::string(kSourceMidiFeedback), {}, {}, {}, 0};
    };
    return e;
  }
  std::vector<std::string> sources() const override { return {std::string(kSourceMidiFeedback)}; }

 private:
  const std::shared_ptr<FeedbackListener> fb_;
};

class libraryConfirmer final : public loadConfirmer {
 public:
  explicit libraryConfirmer(std::shared_ptr<djaylib::Library> lib) : lib_(std::move(lib)) {}

  Expectation ExpectLoad(int) override {
    // Taken before the load note is pressed, so the load caused by that note counts as new.
    // Nothing is reserved, which is why ok is true even while another expectation is open.
    auto known = std::make_shared<djaylib::LoadBaseline>(lib_->KnownLoads());
    Expectation e;
    e.ok = true;
    e.cancel = [] {};
    e.wait = [lib = lib_, known](const util::Context& ctx) -> std::optional<Confirmation> {
      auto load = lib->AwaitLoad(ctx, *known);
      if (!load) return std::nullopt;
      Confirmation c;
      c.Source = kSourceDjayLibrary;
      c.TrackUUID = load->TrackUUID;
      c.Title = load->Title;
      c.DurationSec = load->DurationSec;
      if (!load->TrackUUID.empty()) c.FilePath = lib->PathFor(load->TrackUUID);
      return c;
    };
    return e;
  }
  std::vector<std::string> sources() const override { return {std::string(kSourceDjayLibrary)}; }

 private:
  const std::shared_ptr<djaylib::Library> lib_;
};

class raceConfirmer final : public loadConfirmer {
 public:
  explicit raceConfirmer(std::vector<std::shared_ptr<loadConfirmer>> members) : members_(std::move(members)) {}

  // Reserves with the members in order, all or nothing. If the first accepts and the second
  // refuses, the first is cancelled before the refusal is returned; otherwise its deck could stay
  // reserved and block the next load there.
  Expectation ExpectLoad(int deck) override {
    std::vector<Expectation> prepared;
    for (const auto& m : members_) {
      Expectation e = m->ExpectLoad(deck);
      if (!e.ok) {
        for (auto& p : prepared) p.cancel();
        return Expectation{[](const util::Context&) { return std::optional<Confirmation>(); }, [] {}, false};
      }
      prepared.push_back(std::move(e));
    }
    auto members = std::make_shared<std::vector<Expectation>>(std::move(prepared));
    Expectation race;
    race.ok = true;
    race.cancel = [members] {
      for (auto& m : *members) m.cancel();
    };
    race.wait = [members](const util::Context& ctx) { return waitFirst(*members, ctx); };
    return race;
  }

  std::vector<std::string> sources() const override {
    std::vector<std::string> out;
    for (const auto& m : members_) {
      for (auto& s : m->sources()) out.push_back(std::move(s));
    }
    return out;
  }

 private:
  // Results as the member waits deliver them, in arrival order.
  struct Arrivals {
    util::Mutex mu;
    util::CondVar cv;
    std::vector<std::optional<Confirmation>> results GUARDED_BY(mu);
  };

  // One task per member; the first confirmation wins and ends the other waits.
  static std::optional<Confirmation> waitFirst(std::vector<Expectation>& members, const util::Context& ctx) {
    // A separate stop source lets the winner end the other waits without touching the caller's
    // context. The callback passes the caller's cancellation on, and the deadline is carried over
    // unchanged.
    std::stop_source derived;
    std::stop_callback link(ctx.stopToken(), [&derived] { derived.request_stop(); });
    const util::Context inner(derived.get_token(), ctx.deadline());
    Arrivals arrivals;
    // Declared after everything the tasks refer to, so the threads are joined before those locals
    // are destroyed, even when an exception leaves the function.
    std::vector<std::jthread> tasks;
    for (auto& m : members) {
      tasks.emplace_back([&m, &inner, &arrivals] {
        std::optional<Confirmation> r = m.wait(inner);
        util::MutexLock lock(arrivals.mu);
        // Empty results are queued too: the loop below counts answers, so it can give up before
        // the deadline once all members have answered without a load.
        arrivals.results.push_back(std::move(r));
        arrivals.cv.notifyAll();
      });
    }
    std::optional<Confirmation> winner;
    {
      util::MutexLock lock(arrivals.mu);
      std::size_t taken = 0;
      // Walks the answers in arrival order. With two members, an empty first answer makes taken 1
      // and the loop waits for the second; if that is empty too, taken reaches 2 and the result is
      // nothing. With no members it returns nothing at once.
      while (taken < members.size()) {
        arrivals.cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(arrivals.mu) { return arrivals.results.size() > taken; });
        if (arrivals.results[taken]) {
          winner = std::move(arrivals.results[taken]);
          break;
        }
        ++taken;
      }
    }
    // Must come before clear(), which joins the threads: without it a slower wait would hold the
    // winner back until the deadline.
    derived.request_stop();
    tasks.clear();  // the other waits end once cancelled
    return winner;
  }

  const std::vector<std::shared_ptr<loadConfirmer>> members_;
};

}  // namespace

std::shared_ptr<loadConfirmer> newMidiConfirmer(std::shared_ptr<FeedbackListener> fb) {
  return std::make_shared<midiConfirmer>(std::move(fb));
}

std::shared_ptr<loadConfirmer> newLibraryConfirmer(std::shared_ptr<djaylib::Library> lib) {
  return std::make_shared<libraryConfirmer>(std::move(lib));
}

std::shared_ptr<loadConfirmer> newRaceConfirmer(std::vector<std::shared_ptr<loadConfirmer>> members) {
  return std::make_shared<raceConfirmer>(std::move(members));
}

// ---- Identity and notes --------------------------------------------------------------------

std::string displayOf(const Confirmation& c) {
  if (!c.Title.empty()) return c.Title;
  const std::string_view name = fileNameOf(c.FilePath);
  if (!name.empty()) return std::string(name);
  return "an unnamed track";
}

// Compares paths, not titles, and an absent path on either side passes as no mismatch. A load
// light therefore confirms whatever was loaded; a wrong track can be caught here only when the
// source supplies a path.
std::string identityMismatch(const Confirmation& c, const playlist::Track& row) {
  if (c.FilePath.empty() || row.Path.empty()) return {};
  if (normalizeTrackPath(c.FilePath) == normalizeTrackPath(row.Path)) return {};
  return "your DJ software loaded " + util::quoted(displayOf(c)) + ", not " + util::quoted(row.Title) +
         " \u2014 the library selection is not where the queue expects it";
}

std::string confirmationNote(const Confirmation& c, const playlist::Track& row) {
  std::string note = "confirmed by " + c.Source;
  if (!c.Identified()) return note;
  note += " as " + displayOf(c);
  if (row.DurationSec > 0 && c.DurationSec > 0) {
    // A remark, not a refusal. A queue length of 240 and a confirmed 250.4 give 10.4, shown as
    // 10s; 230 gives -10s, the minus meaning the loaded track is shorter. A gap of exactly 3 adds
    // nothing, and a length of 0 counts as unknown.
    const double diff = c.DurationSec - static_cast<double>(row.DurationSec);
    if (diff > 3 || diff < -3) {
      note += fmt::format(" (length differs from the queue by {:.0f}s \u2014 worth checking the track is the one you meant)",
                          diff);
    }
  }
  return note;
}

// ---- The loader ----------------------------------------------------------------------------

util::Result<std::unique_ptr<CursorLoader>> CursorLoader::New(cursorKeys* keys, std::shared_ptr<loadConfirmer> confirm,
                                                              CursorLoaderOptions opts) {
  if (!keys) return util::fail("midi: cursor loader needs an adapter");
  if (!confirm) {
    return util::fail(
        "midi: cursor loader needs load confirmations \u2014 continuous play on this tier is not safe without them");
  }
  return std::make_unique<CursorLoader>(Passkey(), keys, std::move(confirm), opts);
}

CursorLoader::CursorLoader(Passkey, cursorKeys* keys, std::shared_ptr<loadConfirmer> confirm, CursorLoaderOptions opts)
    : keys_(keys), confirm_(std::move(confirm)), opts_(opts) {}

// Resetting loaded_ matters as much as clearing the doubt: at 0 the next load takes the selected
// row without pressing down first.
void CursorLoader::Arm() {
  util::MutexLock lock(mu_);
  armed_ = true;
  desynced_.clear();
  loaded_ = 0;
}

void CursorLoader::Desync(const std::string& reason) {
  util::MutexLock lock(mu_);
  if (desynced_.empty()) desynced_ = reason;
}

bool CursorLoader::Armed() const {
  util::MutexLock lock(mu_);
  return armed_;
}

std::string CursorLoader::Desynced() const {
  util::MutexLock lock(mu_);
  return desynced_;
}

int CursorLoader::Loaded() const {
  util::MutexLock lock(mu_);
  return loaded_;
}

// Holds mu_ for short reads and updates, not across key presses or waits, so Desync and the
// getters stay usable during a load.
util::Status CursorLoader::LoadAndPlay(const util::Context& ctx, int deck, const playlist::Track& row) {
  const std::string title = util::quoted(row.Title);
  int loaded = 0;
  {
    util::MutexLock lock(mu_);
    if (!desynced_.empty()) {
      return util::fail("midi: not loading " + title + " \u2014 " + desynced_ +
                        ". Re-import the queue in your DJ software and select the first row to start again");
    }
    if (!armed_) {
      return util::fail("midi: not loading " + title +
                        " \u2014 the queue has not been handed over yet. Import the queue file in your DJ software "
                        "and select the first row");
    }
    loaded = loaded_;
  }

  // The first load takes the row the DJ selected; each later one moves down first.
  if (loaded > 0) {
    if (auto st = keys_->BrowseDown(); !st) {
      Desync("the browse message could not be sent, so where the selection ended up is unknown");
      return std::unexpected(util::Error::wrap("midi: could not move the library selection", st.error()));
    }
    // The load note acts on whatever row is selected when it arrives, so the move gets time to
    // take effect. The down note is already out here: a retry after a cancellation would press it
    // again and skip a row, hence the Desync.
    if (!ctx.sleepFor(opts_.settle)) {
      Desync("the advance was cancelled after the selection had already moved");
      return std::unexpected(ctx.err().value_or(util::Error("context canceled", std::string(util::kCanceled))));
    }
  }

  // Reserved before the load note goes out, so that a quick confirmation is not missed.
  loadConfirmer::Expectation expect = confirm_->ExpectLoad(deck);
  if (!expect.ok) {
    Desync(fmt::format("a load on deck {} was already outstanding", deck));
    return util::fail(fmt::format("midi: deck {} already has a load in flight", deck));
  }
  // Cancels on each way out below, early returns included, so the deck does not stay reserved. The
  // reference holds because expect is declared first and so destroyed later.
  struct Release {
    std::function<void()>& cancel;
    ~Release() {
      if (cancel) cancel();
    }
  } release{expect.cancel};

  if (auto st = keys_->LoadSelected(deck); !st) {
    Desync("the load message could not be sent");
    return std::unexpected(util::Error::wrap(fmt::format("midi: could not load onto deck {}", deck), st.error()));
  }
  {
    util::MutexLock lock(mu_);
    // Counted once the note is out, before the confirmation: the row is used up and the next load
    // needs a down press. A failed press is not counted, and Desync blocks further loads instead.
    ++loaded_;
  }

  const std::string within = compactDuration(opts_.timeout);
  const std::string sources = joined(confirm_->sources(), " and ");
  std::optional<Confirmation> confirmed = expect.wait(ctx.withTimeout(opts_.timeout));
  if (!confirmed) {
    bool djay = false;
    for (const auto& s : confirm_->sources()) djay = djay || s == kSourceDjayLibrary;
    const std::string hint =
        djay ? " If you have turned off your DJ software's setting that starts a track as soon as it is loaded, "
               "turning it back on is the most likely fix."
             : "";
    Desync("the DJ software did not confirm loading " + title + " within " + within + " (listening on " + sources +
           ")");
    return std::unexpected(loadError(fmt::format("midi: no load confirmation for {} on deck {} after {}, listening on "
                                                 "{} \u2014 continuous play has stopped rather than play whatever "
                                                 "that deck was holding.{}",
                                                 title, deck, within, sources, hint),
                                     true));
  }
  if (const std::string mismatch = identityMismatch(*confirmed, row); !mismatch.empty()) {
    Desync(mismatch);
    return std::unexpected(
        loadError("midi: " + mismatch + " \u2014 continuous play has stopped rather than start the wrong song", true));
  }

  core::Event e;
  e.Type = core::event::kTrackLoaded;
  e.Deck = std::to_string(deck);
  e.Message = confirmationNote(*confirmed, row);
  e.Data["source"] = confirmed->Source;
  e.Data["confirmedTitle"] = confirmed->Title;
  keys_->EmitEvent(std::move(e));

  const std::string loadSent(kLoadSentCode);
  // The load is confirmed and the selection known by now, so a failed press returns an error
  // without Desync, and the next call can still move on by one row.
  if (auto st = keys_->PressDeck(deck, Function::Cue); !st) {
    return std::unexpected(
        util::Error::wrap(fmt::format("midi: loaded {} but could not cue deck {}", title, deck), st.error(), loadSent));
  }
  if (auto st = keys_->PressDeck(deck, Function::Play); !st) {
    return std::unexpected(util::Error::wrap(
        fmt::format("midi: loaded and cued {} but could not start deck {}", title, deck), st.error(), loadSent));
  }
  return util::ok();
}

}  // namespace bridge::adapters::midi
