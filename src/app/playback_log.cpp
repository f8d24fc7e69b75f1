/*
 * Writes playback events from the bus to the log. logPlayback subscribes and starts a thread that
 * pops events from its queue, has playbackLine pick and order the attributes, and logs the result.
 * An atomic switch, shared by the whole process, turns the records on and off while that thread
 * runs.
 */
#include "app/playback_log.h"

#include <atomic>
#include <string_view>
#include <thread>

namespace bridge::app {
namespace {

// Relaxed order is enough because the switch guards no other data; a change just has to arrive
// eventually.
std::atomic<bool> gPlaybackLogging{true};

bool isPlaybackEvent(std::string_view type) {
  using namespace core::event;
  return type == kTrackLoaded || type == kTrackStarted || type == kTrackAudible || type == kTrackEnded ||
         type == kTrackStopped || type == kManualTrackDetected || type == kTrackUnmatched;
}

log::Value toLogValue(const core::DataValue& v) {
  return std::visit(
      [](const auto& x) -> log::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return log::Value();
        } else if constexpr (std::is_same_v<T, core::RawJson>) {
          // Raw JSON is passed on as the logger's own raw type, so it is not logged as a plain
          // text value.
          return log::RawJson{x.text};
        } else {
          return log::Value(x);
        }
      },
      v);
}

}  // namespace

void setPlaybackLogging(bool on) { gPlaybackLogging.store(on, std::memory_order_relaxed); }
bool playbackLogging() { return gPlaybackLogging.load(std::memory_order_relaxed); }

std::pair<std::vector<log::Attr>, bool> playbackLine(const core::Event& e) {
  std::vector<log::Attr> attrs;
  // The switch is tested when the event is formatted, not when it was published, so an event still
  // queued when logging goes off is dropped.
  if (!playbackLogging() || !isPlaybackEvent(e.Type)) return {std::move(attrs), false};
  attrs.emplace_back("event", e.Type);
  if (!e.Deck.empty()) attrs.emplace_back("deck", e.Deck);
  if (e.Track) {
    attrs.emplace_back("title", e.Track->Title);
    if (!e.Track->Artist.empty()) attrs.emplace_back("artist", e.Track->Artist);
  }
  if (!e.Reason.empty()) attrs.emplace_back("reason", e.Reason);
  // This list fixes the order of the attributes; a key the event does not carry is skipped.
  for (const char* key : {"positionSec", "durationSec", "remainingSec", "thresholdSec", "automix"}) {
    if (auto it = e.Data.find(key); it != e.Data.end()) attrs.emplace_back(key, toLogValue(it->second));
  }
  if (!e.VenuePlaylistItemID.empty()) attrs.emplace_back("playlistItemId", e.VenuePlaylistItemID);
  if (!e.VenueSongID.empty()) attrs.emplace_back("songId", e.VenueSongID);
  if (e.Confidence && !e.Confidence->Level.empty()) attrs.emplace_back("confidence", e.Confidence->Level);
  return {std::move(attrs), true};
}

std::function<void()> logPlayback(const std::shared_ptr<core::Bus>& bus, log::Logger logger) {
  auto sub = bus->Subscribe();
  // The thread is held by shared_ptr because std::function needs a copyable target and jthread can
  // only be moved.
  auto worker = std::make_shared<std::jthread>([queue = sub.queue, logger] {
    // pop() without a deadline returns nullopt only once the queue is closed and drained.
    while (auto event = queue->pop(util::Context())) {
      auto [attrs, ok] = playbackLine(*event);
      if (ok) logger.info("playback", attrs);
    }
  });
  return [bus, id = sub.id, worker] {
    // Unsubscribing must come before the join: the worker leaves its loop only when the queue is
    // closed and drained, so joining first would wait forever.
    bus->Unsubscribe(id);
    if (worker->joinable()) worker->join();
  };
}

}  // namespace bridge::app
