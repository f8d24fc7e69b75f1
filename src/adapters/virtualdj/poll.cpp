// Deck polling: finding the decks in use, the poll task, one pass over every deck
// and the merge that lets a command overtake a pass.
#include <set>
#include <utility>

#include "adapters/virtualdj/adapter.h"
#include "adapters/virtualdj/protocol.h"
#include "util/mutex.h"

namespace bridge::adapters::virtualdj {
namespace {

using SteadyClock = std::chrono::steady_clock;

core::Confidence high(std::vector<std::string> evidence) {
  return core::Confidence{std::string(core::confidence::kHigh), std::move(evidence)};
}

template <class V>
V valueOr(const std::map<std::string, V>& m, const std::string& key, V fallback = V{}) {
  auto it = m.find(key);
  return it == m.end() ? fallback : it->second;
}

}  // namespace

std::vector<std::string> Adapter::detectDecks(const core::Context& ctx) {
  // A deck's signature: its "loaded" and "get_filepath" replies, whatever their outcome.
  auto signature = [&](const std::string& deck) {
    const Reply loaded = query(ctx, "deck " + deck + " loaded");
    const Reply path = query(ctx, "deck " + deck + " get_filepath");
    return std::make_pair(loaded.text, path.text);
  };
  std::vector<std::string> ids = {"1", "2"};
  const auto absent = signature("9");
  for (const std::string deck : {"3", "4"}) {
    if (signature(deck) != absent) ids.push_back(deck);
  }
  return ids;
}

void Adapter::pollLoop(std::stop_token stop, std::uint64_t gen, std::chrono::milliseconds interval) {
  const core::Context ctx(stop);
  auto due = SteadyClock::now() + interval;
  while (!stop.stop_requested()) {
    const auto now = SteadyClock::now();
    if (due > now && !ctx.sleepFor(due - now)) break;
    if (stop.stop_requested()) break;
    pollOnce(ctx, gen);
    // A tick that fell due during the pass runs at once; any further ones are dropped.
    TickPlan plan = planNextTick(due + interval, SteadyClock::now(), interval);
    while (plan.runNow && !stop.stop_requested()) {
      pollOnce(ctx, gen);
      plan = planNextTick(plan.next, SteadyClock::now(), interval);
    }
    due = plan.next;
  }
  --runningPolls_;
}

void Adapter::pollOnce(const core::Context& ctx, std::uint64_t gen) {
  const Reply active = query(ctx, "get_activedeck");

  if (!active.ok()) {
    bool lost = false;
    {
      util::MutexLock lock(mu_);
      if (gen != gen_) return;
      ++failCount_;
      if (failCount_ >= 3 && healthy_) {
        connected_ = false;
        healthy_ = false;
        lost = true;
      }
    }
    if (lost) {
      core::Event e;
      e.Type = std::string(core::event::kAdapterDisconnected);
      e.Reason = std::string(core::reason::kAdapterUnreachable);
      e.Message = "VirtualDJ Network Control became unreachable; deck state frozen";
      emit(std::move(e));
    }
    return;
  }

  // Asked only of a plugin that answers: a wedged one is found out a request sooner.
  const Reply automixReply = query(ctx, "automix");
  const bool automixOn = automixReply.ok() && boolOf(automixReply.text);

  bool wasHealthy = false;
  std::vector<std::string> ids;
  std::map<std::string, core::DeckSnapshot> decks;
  std::map<std::string, std::string> commanded;
  std::map<std::string, std::string> pre;
  std::map<std::string, std::uint64_t> rev;
  std::map<std::string, DeckPeak> peaks;
  std::string activeBefore;
  {
    util::MutexLock lock(mu_);
    if (gen != gen_) return;
    wasHealthy = healthy_;
    connected_ = true;
    healthy_ = true;
    failCount_ = 0;
    ids = deckIDs_;
    decks = decks_;
    commanded = lastCommanded_;
    pre = preexisting_;
    rev = deckRev_;
    peaks = deckPeak_;
    activeBefore = activeDeck_;
  }
  if (!wasHealthy) {
    core::Event e;
    e.Type = std::string(core::event::kAdapterConnected);
    e.Message = "VirtualDJ reconnected";
    e.Data["reconnected"] = true;
    emit(std::move(e));
  }

  const DeckOneSettings deckOne = readDeckOneSettings(ctx);

  std::map<std::string, core::DeckSnapshot> fresh;
  for (const auto& id : ids) {
    const core::DeckSnapshot& previous = valueOr(decks, id);
    core::DeckSnapshot next = readDeck(ctx, id, valueOr(commanded, id), valueOr(pre, id), previous);
    if (keepsVenueIDs(previous, next)) {
      next.VenuePlaylistItemID = previous.VenuePlaylistItemID;
      next.VenueSongID = previous.VenueSongID;
    }
    fresh[id] = std::move(next);
  }

  std::function<void()> hook;
  {
    util::MutexLock lock(mu_);
    hook = std::exchange(beforeMerge_, nullptr);
  }
  if (hook) hook();

  std::set<std::string> overtaken;
  std::map<std::string, std::vector<core::Event>> events;
  {
    util::MutexLock lock(mu_);
    if (gen != gen_) return;
    for (auto& [id, snap] : fresh) {
      if (valueOr(deckRev_, id) != valueOr(rev, id)) {
        // A command rewrote this deck during the pass: its snapshot stands.
        overtaken.insert(id);
        if (auto live = decks_.find(id); live != decks_.end()) snap = live->second;
        continue;
      }
      // Judged by what the Bridge has asked for now, not when the pass began: a load sent
      // while the pass was reading (answered late, or never) or one that failed meanwhile.
      if (snap.Track) snap.Manual = !bridgeLoadedLocked(id, snap.Track->FilePath);
      const core::DeckSnapshot& previous = valueOr(decks, id);
      const DeckPeak peak = valueOr(peaks, id);
      events[id] = diffDeck(automixOn, repairResetPlayhead(peak, previous), snap);
      if (auto stopped = unheardStop(peak, previous, snap)) events[id].push_back(std::move(*stopped));
      deckPeak_[id] = notePeak(peak, previous, snap);
    }
    decks_ = fresh;
    if (!active.text.empty()) activeDeck_ = active.text;
    automix_ = automixOn;
    deckOne_ = deckOne;
  }

  std::vector<core::Event> out;
  for (const auto& id : ids) {
    if (overtaken.contains(id)) continue;
    for (auto& e : events[id]) out.push_back(std::move(e));
  }
  if (!active.text.empty() && active.text != activeBefore) {
    core::Event e;
    e.Type = std::string(core::event::kActiveDeckChanged);
    e.Deck = active.text;
    out.push_back(std::move(e));
  }
  for (auto& e : out) emit(std::move(e));
}

bool Adapter::bridgeLoadedLocked(const std::string& deck, const std::string& path) const {
  return samePath(path, valueOr(lastCommanded_, deck)) || samePath(path, valueOr(priorCommanded_, deck)) ||
         samePath(path, valueOr(preexisting_, deck));
}

core::DeckSnapshot Adapter::readDeck(const core::Context& ctx, const std::string& deck, const std::string& commanded,
                                     const std::string& preexisting, const core::DeckSnapshot& previous) {
  const std::string d = "deck " + deck + " ";
  const Reply loaded = query(ctx, d + "loaded");
  if (!loaded.ok()) return previous;

  core::DeckSnapshot s;
  s.ID = deck;
  if (!boolOf(loaded.text)) {
    s.State = std::string(core::deck::kEmpty);
    s.Confidence = high({"loaded=no"});
    return s;
  }
  const std::string path = query(ctx, d + "get_filepath").text;
  const std::string title = query(ctx, d + "get_title").text;
  const std::string artist = query(ctx, d + "get_artist").text;
  const std::string length = query(ctx, d + "get_songlength").text;
  const std::string volume = query(ctx, d + "get_volume").text;
  const std::string elapsed = query(ctx, d + "get_time 'elapsed'").text;
  const bool audible = qbool(ctx, deck, "is_audible");
  const bool playing = !audible && qbool(ctx, deck, "play");
  const bool timecode = qbool(ctx, deck, "timecode_active");
  const double speed = deckSpeedPercent(ctx, deck);

  core::Track t;
  t.Title = title;
  t.Artist = artist;
  t.FilePath = path;
  t.DurationSec = atoiSec(length);
  s.Track = t;
  s.DurationSec = static_cast<double>(t.DurationSec);
  s.PlayPositionSec = atof(elapsed) / 1000.0;
  s.ChannelVolume = atof(volume);
  s.SpeedPercent = speed;
  s.External = timecode;
  s.Manual = !samePath(path, commanded) && !samePath(path, preexisting);
  if (audible) {
    s.State = std::string(core::deck::kAudible);
    s.OnAir = true;
    s.Confidence = high({"is_audible=yes"});
  } else if (playing) {
    // Running but not heard (fader down, crossfader away, headphones only): never free
    // for a load.
    s.State = std::string(core::deck::kPlaying);
    s.OnAir = false;
    s.Confidence = high({"loaded=yes", "is_audible=no", "play=yes"});
  } else {
    s.State = std::string(core::deck::kLoaded);
    s.OnAir = false;
    s.Confidence = high({"loaded=yes", "is_audible=no"});
  }
  return s;
}

double Adapter::deckSpeedPercent(const core::Context& ctx, const std::string& deck) {
  const Reply r = query(ctx, "deck " + deck + " get_pitch");
  if (!r.ok()) return 0;
  return atof(r.text);
}

}  // namespace bridge::adapters::virtualdj
