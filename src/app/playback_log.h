// The playback history in the log: one "playback" record for every track loaded,
// started, heard, ended, stopped or detected as a manual load.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/model.h"
#include "log/log.h"

namespace bridge::app {

// The process-wide switch, read for every event as it is formatted.
void setPlaybackLogging(bool on);
bool playbackLogging();

// The attributes of the "playback" record for an event, and whether to log it.
std::pair<std::vector<log::Attr>, bool> playbackLine(const core::Event& event);

// Subscribes to the bus and logs every playback event on a task of its own. The
// returned function unsubscribes and returns once the last queued event is logged.
std::function<void()> logPlayback(const std::shared_ptr<core::Bus>& bus, log::Logger logger);

}  // namespace bridge::app
