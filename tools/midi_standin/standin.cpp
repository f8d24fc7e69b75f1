/*
 * Simulates DJ decks behind a MIDI cable. Three sources change the decks: messages arriving in
 * onMessage, the ticker thread that moves time on, and direct calls, which Control also makes for
 * HTTP requests. They change state under mu_ through the methods ending in Locked, which queue
 * lights in outbox_ and send nothing themselves. The caller then releases mu_ and calls flush to
 * send the queue; history rows for the djay database are likewise written outside the lock. Start
 * must open the outgoing cable before the incoming one, since a message may be answered with
 * lights at once.
 */
#include "midi_standin/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "midiport/cable_frame.h"
#include "util/bytes.h"

namespace bridge::midistandin {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::size_t kKeep = 500;  // received messages and actions kept

// Decks count from 1, so four decks use notes 100 to 103 here and 110 to 113 for loads. onMessage
// drops the whole span from 100 to 113 on a shared cable, so a change to either formula has to
// keep clear of the command notes below it.
constexpr int playLight(int deck) { return 99 + deck; }
constexpr int loadLight(int deck) { return 109 + deck; }

std::string hex(std::span<const std::uint8_t> msg) { return midiport::cable::hexBytes(msg); }

// Bounds a log by dropping its oldest entries, so a long run can't grow memory without limit. Both
// logs are guarded by mu_, which the caller holds.
void keep(std::deque<std::string>& log, std::string entry) {
  log.push_back(std::move(entry));
  while (log.size() > kKeep) log.pop_front();
}

// ---- The control listener's small HTTP ------------------------------------------------------

std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both characters were checked as hex digits above, so stoi has a number to read and can't
      // throw.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on & and = before decoding, so an encoded %26 or %3D stays part of its value. A key
// without = gets an empty value, and the last of several equal keys wins.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    // With no & left, amp is npos and substr takes the whole rest.
    const std::string_view part = q.substr(0, amp);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out[decode(part)] = "";
    } else {
      out[decode(part.substr(0, eq))] = decode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// Gives a value only when the whole text is a finite number: "12" and "1.5" pass, while "12x",
// "inf" and an empty value do not. Callers can't tell a missing key from a malformed one; both
// fall to their default.
std::optional<double> number(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(it->second.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::pair<int, std::string> failure(int status, const std::string& message) {
  return {status, nlohmann::json{{"error", message}}.dump()};
}

// Turns the outcome of a deck or library call into an HTTP answer; a refusal such as "no deck 7"
// becomes a 400 with the message in its JSON body.
std::pair<int, std::string> done(const util::Status& st) {
  if (!st) return failure(400, st.error().message());
  return {200, nlohmann::json{{"ok", true}}.dump()};
}

// Reads until the blank line that ends the HTTP headers, or until 16384 bytes have come in. Each
// wait for data lasts at most 2 seconds, so a silent client can't hold the control thread for
// good. False means there is nothing to answer: a timeout, an error or a closed connection.
bool readRequest(int fd, std::string& request) {
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    request.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that has hung up
// into an error return, where a SIGPIPE would by default end the process; the rest of the answer
// is then dropped.
void writeAll(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// The rows of an extended M3U playlist as DJ software imports them: a path line per
// row, with the length and "Artist - Title" of the #EXTINF line before it.
util::Result<std::vector<DjayTrack>> readPlaylist(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail("midi-standin: cannot read " + path);
  std::vector<DjayTrack> rows;
  // Gathers what an #EXTINF line says until the path line that completes the row.
  DjayTrack next;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    if (line.rfind("#EXTINF:", 0) == 0) {
      const auto comma = line.find(',');
      // The length is the text between the 8 characters of "#EXTINF:" and the comma. For
      // "#EXTINF:180,Q1 | Artist - Title" it is 180, the label loses "Q1 | ", and the rest splits
      // into "Artist" and "Title".
      next.durationSec = std::atof(line.substr(8, comma == std::string::npos ? std::string::npos : comma - 8).c_str());
      // M3U files write -1 for an unknown length. It is stored as 0, which moveLocked takes as a
      // track without an end.
      if (next.durationSec < 0) next.durationSec = 0;
      std::string label = comma == std::string::npos ? "" : line.substr(comma + 1);
      if (const auto bar = label.find(" | "); bar != std::string::npos) label = label.substr(bar + 3);
      if (const auto dash = label.find(" - "); dash != std::string::npos) {
        next.artist = label.substr(0, dash);
        next.title = label.substr(dash + 3);
      } else {
        next.title = label;
      }
      continue;
    }
    if (line[0] == '#') continue;
    next.path = line;
    // Ids follow the row's place, counted from 1: the first row is "import-1".
    next.uuid = "import-" + std::to_string(rows.size() + 1);
    rows.push_back(std::move(next));
    // Starts clean, so a path line without its own #EXTINF doesn't inherit the previous row's
    // title or length.
    next = DjayTrack{};
  }
  return rows;
}

}  // namespace

std::optional<Lights> lightsNamed(const std::string& name) {
  if (name == "state") return Lights::State;
  if (name == "activity") return Lights::Activity;
  if (name == "led") return Lights::LED;
  return std::nullopt;
}

std::string lightsName(Lights l) {
  switch (l) {
    case Lights::State:
      return "state";
    case Lights::Activity:
      return "activity";
    case Lights::LED:
      return "led";
  }
  return "state";
}

// ---- Life cycle ------------------------------------------------------------------------------

Standin::Standin(Passkey, Options opts) : opts_(std::move(opts)) {
  util::MutexLock lock(mu_);
  library_ = opts_.library;
  decks_.resize(static_cast<std::size_t>(opts_.decks));
  // -1 means that nothing has been shown yet. It matches neither on nor off, so in the state style
  // the first lightsLocked sends every deck's light, off ones included.
  shown_.assign(decks_.size(), -1);
  lastLight_.assign(decks_.size(), SteadyClock::time_point());
}

// Checks the options, prepares the djay library, then opens the cables and starts the ticker. An
// early return destroys the half-built object, which the destructor allows for by testing in_ and
// out_.
util::Result<std::unique_ptr<Standin>> Standin::Start(Options opts) {
  // Deck commands sit at notes 16 * deck to 16 * deck + 3. A fifth deck would take 80 to 83 and
  // collide with the selection and load notes.
  if (opts.decks < 1 || opts.decks > 4) return util::fail("midi-standin: decks must be 1 to 4");
  if (opts.channel < 1 || opts.channel > 16) return util::fail("midi-standin: channel must be 1 to 16");
  // A tick of zero or less would leave tickLoop without a pause between rounds.
  if (opts.tick <= std::chrono::milliseconds::zero()) opts.tick = std::chrono::milliseconds(25);
  if (opts.software == "djay" && !opts.djayDB.empty()) {
    std::error_code ec;
    const auto folder = std::filesystem::path(opts.djayDB).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (auto st = CreateDjayLibrary(opts.djayDB, opts.library); !st) return std::unexpected(st.error());
  }
  auto s = std::make_unique<Standin>(Passkey(), std::move(opts));
  // Reads s->opts_ because opts has been moved from by now.
  const std::string feedback = s->opts_.feedbackCable.empty() ? s->opts_.cable : s->opts_.feedbackCable;
  auto out = midiport::OpenOut(feedback);
  if (!out) return std::unexpected(out.error());
  s->out_ = std::move(*out);
  Standin* self = s.get();
  // The callback may run as soon as the cable is open, before in_ is assigned. That works because
  // onMessage uses out_ and the decks but not in_.
  auto in = midiport::OpenIn(s->opts_.cable, [self](std::span<const std::uint8_t> m) { self->onMessage(m); });
  if (!in) return std::unexpected(in.error());
  s->in_ = std::move(*in);
  s->ticker_ = std::jthread([self](std::stop_token st) { self->tickLoop(std::move(st)); });
  return s;
}

Standin::~Standin() {
  // Closes the input first, then ends both threads, and closes out_ last because the threads still
  // send through it. Assigning an empty jthread requests a stop and joins. Leaving this to the
  // members' own destructors would destroy tickCv_ and tickMu_, declared after the threads, while
  // the ticker still waits on them.
  if (in_) (void)in_->Close();
  control_ = std::jthread();
  ticker_ = std::jthread();
  if (out_) (void)out_->Close();
}

// ---- Messages from the Bridge ---------------------------------------------------------------

void Standin::onMessage(std::span<const std::uint8_t> msg) {
  if (msg.size() < 3) return;
  const int kind = msg[0] & 0xF0;
  // The low four bits hold the channel from 0 to 15; options count it from 1 to 16.
  const int channel = (msg[0] & 0x0F) + 1;
  const int n = msg[1];
  const int v = msg[2];
  const int decks = opts_.decks;
  const bool sameCable = opts_.feedbackCable.empty() || opts_.feedbackCable == opts_.cable;
  // Its own lights, heard back on a shared cable.
  if (sameCable && (kind == 0x80 || kind == 0x90) && n >= playLight(1) && n <= loadLight(4)) return;

  // Filled under the lock and written to the database after it, so a slow write doesn't hold up
  // the decks.
  std::optional<DjayLoad> history;
  {
    util::MutexLock lock(mu_);
    // Recorded before the channel and the mapping are looked at, so Received also shows messages
    // that have no effect.
    keep(received_, hex(msg));
    if (channel != opts_.channel) {
      actionLocked("other channel " + hex(msg));
    } else if (kind == 0xB0 && n >= 20 && n < 20 + decks) {
      Deck& d = decks_[static_cast<std::size_t>(n - 20)];
      // The controller's middle, 64, is no pitch change. There are 64 steps below it and 63 above,
      // so each side has its own divisor and both ends reach the full range: with a range of 8, 0
      // gives -8, 32 gives -4, 64 gives 0 and 127 gives +8.
      d.pitchPercent = v < 64 ? (v - 64) / 64.0 * opts_.pitchRange : (v - 64) / 63.0 * opts_.pitchRange;
      actionLocked("pitch " + std::to_string(n - 19) + " " + nlohmann::json(d.pitchPercent).dump());
    } else if (kind == 0x90 && v > 0) {
      const bool djay = opts_.software == "djay";
      // The note holds both deck and command: 33 is 2 * 16 + 1, so deck 2, command 1 (pause).
      // Remainders above 3 fall through to the tests below.
      if (n >= 16 && n < 16 * (decks + 1) && n % 16 <= 3) {
        const int deck = n / 16;
        Deck& d = decks_[static_cast<std::size_t>(deck - 1)];
        const std::string id = std::to_string(deck);
        switch (n % 16) {
          case 0:
            if (djay && d.playing) {
              d.playing = false;
              actionLocked("toggle " + id + " pause");
            } else if (d.loaded) {
              // A deck that ran to its end starts over; a paused one goes on from where it stood.
              if (d.ended) d.positionSec = 0;
              d.ended = false;
              d.playing = true;
              actionLocked((djay ? "toggle " : "play ") + id + (djay ? " play" : ""));
            } else {
              actionLocked("play " + id + " empty");
            }
            break;
          case 1:
            if (djay) {
              actionLocked("unmapped " + std::to_string(n));
            } else {
              d.playing = false;
              actionLocked("pause " + id);
            }
            break;
          case 2:
            d.playing = false;
            d.positionSec = 0;
            d.ended = false;
            actionLocked("cue " + id);
            break;
          default:
            if (djay) {
              actionLocked("unmapped " + std::to_string(n));
            } else {
              // A fresh Deck clears the track, the position and the pitch together.
              d = Deck{};
              actionLocked("unload " + id);
            }
        }
      } else if (n == 80) {
        // Stops at the last row. For an empty library the inner max gives 0, so the cursor never
        // goes negative.
        cursor_ = std::min(cursor_ + 1, std::max(0, static_cast<int>(library_.size()) - 1));
        actionLocked("down " + std::to_string(cursor_));
      } else if (n == 81) {
        cursor_ = std::max(cursor_ - 1, 0);
        actionLocked("up " + std::to_string(cursor_));
      } else if (n >= 82 && n < 82 + decks) {
        const int deck = n - 81;
        if (library_.empty()) {
          actionLocked("load " + std::to_string(deck) + " nothing selected");
        } else {
          // The cursor is a valid index whenever the library has rows: the moves above clamp it,
          // Select checks it and Import sets it to 0.
          history = loadLocked(deck, library_[static_cast<std::size_t>(cursor_)]);
          actionLocked("load " + std::to_string(deck) + " row " + std::to_string(cursor_));
        }
      } else {
        actionLocked("unmapped " + std::to_string(n));
      }
    }
    // Runs here so a press shows on the lights at once instead of at the next tick.
    lightsLocked(SteadyClock::now());
  }
  flush();
  appendHistory(history);
}

// Replaces whatever the deck held, pitch included, and signals the load light now or later.
// Expects a deck number already checked, as deck - 1 is used as an index. Returns the history row
// for the caller to pass to appendHistory once mu_ is released; nullopt means that no djay
// database is kept.
std::optional<DjayLoad> Standin::loadLocked(int deck, const DjayTrack& track) {
  Deck& d = decks_[static_cast<std::size_t>(deck - 1)];
  d = Deck{};
  d.loaded = true;
  d.track = track;
  d.playing = opts_.autoStart;
  if (lighting_ && loadLights_) {
    if (loadLightDelay_ > std::chrono::milliseconds::zero()) {
      dueLoadLights_.emplace_back(SteadyClock::now() + loadLightDelay_, deck);
    } else {
      // On and off go out as a pair, so the load light is a short pulse, not a lasting state.
      queueLocked({0x90, static_cast<std::uint8_t>(loadLight(deck)), 127});
      queueLocked({0x80, static_cast<std::uint8_t>(loadLight(deck)), 0});
    }
  }
  if (opts_.software != "djay" || opts_.djayDB.empty()) return std::nullopt;
  DjayLoad load;
  load.trackUUID = track.uuid;
  load.title = track.title;
  load.durationSec = track.durationSec;
  load.deck = deck;
  return load;
}

// Takes mu_ itself and so must be called without it. opts_ is constant and can be read before
// locking. A failed write doesn't undo the load; its message is kept for StateJSON.
void Standin::appendHistory(const std::optional<DjayLoad>& load) {
  if (!load) return;
  auto id = AppendDjayLoad(opts_.djayDB, *load);
  util::MutexLock lock(mu_);
  if (!id) {
    historyError_ = id.error().message();
  } else {
    actionLocked("history " + *id);
  }
}

// ---- Decks and lights ----------------------------------------------------------------------

void Standin::moveLocked(double seconds) {
  for (std::size_t i = 0; i < decks_.size(); ++i) {
    Deck& d = decks_[i];
    if (!d.playing) continue;
    // Pitch scales the speed: 10 seconds at +8 percent move the deck by 10.8.
    d.positionSec += seconds * (1 + d.pitchPercent / 100);
    // Clamps to the end and stops, so one long step can't overshoot. A duration of 0 counts as
    // unknown, and such a deck plays on until something stops it.
    if (d.track.durationSec > 0 && d.positionSec >= d.track.durationSec) {
      d.positionSec = d.track.durationSec;
      d.playing = false;
      d.ended = true;
      actionLocked("ended " + std::to_string(i + 1));
    }
  }
}

// Compares each deck with the light last sent and queues only what the style needs. It can be
// called after any change and at every tick, since a repeated call with nothing new or due queues
// nothing.
void Standin::lightsLocked(SteadyClock::time_point now) {
  if (!lighting_) return;
  // Looks at every entry because the list need not be in order of time: a load after the delay was
  // shortened can be due before an older one.
  for (auto it = dueLoadLights_.begin(); it != dueLoadLights_.end();) {
    if (it->first > now) {
      ++it;
      continue;
    }
    queueLocked({0x90, static_cast<std::uint8_t>(loadLight(it->second)), 127});
    queueLocked({0x80, static_cast<std::uint8_t>(loadLight(it->second)), 0});
    it = dueLoadLights_.erase(it);
  }
  for (std::size_t i = 0; i < decks_.size(); ++i) {
    const Deck& d = decks_[i];
    const auto note = static_cast<std::uint8_t>(playLight(static_cast<int>(i) + 1));
    int& shown = shown_[i];
    // Queues the note and records it in the same step, so shown_ and lastLight_ keep matching what
    // was queued.
    auto set = [&](int want) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      queueLocked(want ? Msg{0x90, note, 127} : Msg{0x80, note, 0});
      shown = want;
      lastLight_[i] = now;
    };
    switch (opts_.lights) {
      case Lights::State:
        if (shown != (d.playing ? 1 : 0)) set(d.playing ? 1 : 0);
        break;
      case Lights::Activity:
        // Sends the first note as soon as the deck plays, then one each time activityEvery has
        // passed.
        if (d.playing && (shown != 1 || now - lastLight_[i] >= opts_.activityEvery)) {
          set(1);
        } else if (!d.playing) {
          // No note-off is sent in this style; silence means stopped. Clearing shown makes the
          // next start send its note at once.
          shown = 0;
        }
        break;
      case Lights::LED:
        if (d.playing) {
          if (shown != 1) set(1);
        } else if (d.loaded) {
          // Flips the light each time blink has passed: at 250 ms, on for a quarter second and off
          // for a quarter second. A light not shown yet starts with on.
          if (now - lastLight_[i] >= opts_.blink || shown < 0) set(shown == 1 ? 0 : 1);
        } else if (shown != 0) {
          set(0);
        }
        break;
    }
  }
}

void Standin::tickLoop(std::stop_token st) {
  auto last = SteadyClock::now();
  for (;;) {
    {
      util::MutexLock lock(tickMu_);
      // An interruptible sleep: the condition never holds, so only the tick's end or a stop
      // request ends the wait. It uses tickMu_ so that mu_ stays free meanwhile.
      if (tickCv_.waitFor(lock, st, opts_.tick, [] { return false; }) || st.stop_requested()) return;
    }
    const auto now = SteadyClock::now();
    {
      util::MutexLock lock(mu_);
      // Uses the time that really passed, not the nominal tick, so late ticks don't slow the
      // decks: 40 ms at speed 2 moves them by 0.08 s before pitch. At speed 0 only the lights are
      // kept up.
      if (opts_.speed > 0) moveLocked(std::chrono::duration<double>(now - last).count() * opts_.speed);
      lightsLocked(now);
    }
    last = now;
    flush();
  }
}

void Standin::queueLocked(Msg m) { outbox_.push_back(m); }

void Standin::actionLocked(std::string what) { keep(actions_, std::move(what)); }

// Must be called without mu_. sending_ lets one thread at a time empty the queue, which keeps the
// messages in order; another caller returns at once and leaves its messages to that thread.
void Standin::flush() {
  {
    util::MutexLock lock(mu_);
    if (sending_) return;
    sending_ = true;
  }
  for (;;) {
    Msg m;
    {
      util::MutexLock lock(mu_);
      // The empty check and the clearing of sending_ share one lock. A message queued later
      // therefore finds sending_ false and is sent by its own flush, so none is left behind.
      if (outbox_.empty()) {
        sending_ = false;
        return;
      }
      m = outbox_.front();
      outbox_.pop_front();
    }
    (void)out_->Send(m);
  }
}

// Guards each use of deck - 1 as an index. It also turns away 0, which Control passes when the
// request names no deck.
bool Standin::validDeckLocked(int deck) const { return deck >= 1 && deck <= static_cast<int>(decks_.size()); }

// ---- The DJ's hands ------------------------------------------------------------------------

util::Status Standin::LoadRow(int deck, int row) {
  DjayTrack track;
  {
    util::MutexLock lock(mu_);
    if (row < 0 || row >= static_cast<int>(library_.size())) return util::fail("no library row " + std::to_string(row));
    // Copies the row, as mu_ is released before LoadTrack takes it again and Import could replace
    // the library in between.
    track = library_[static_cast<std::size_t>(row)];
  }
  return LoadTrack(deck, std::move(track));
}

util::Status Standin::LoadTrack(int deck, DjayTrack track) {
  std::optional<DjayLoad> history;
  {
    util::MutexLock lock(mu_);
    if (!validDeckLocked(deck)) return util::fail("no deck " + std::to_string(deck));
    history = loadLocked(deck, track);
    actionLocked("hand load " + std::to_string(deck) + " " + track.title);
    lightsLocked(SteadyClock::now());
  }
  flush();
  appendHistory(history);
  return util::ok();
}

// Unlike djay's play note this never toggles: a playing deck keeps playing.
util::Status Standin::Play(int deck) {
  {
    util::MutexLock lock(mu_);
    if (!validDeckLocked(deck)) return util::fail("no deck " + std::to_string(deck));
    Deck& d = decks_[static_cast<std::size_t>(deck - 1)];
    if (!d.loaded) return util::fail("deck " + std::to_string(deck) + " is empty");
    if (d.ended) d.positionSec = 0;
    d.ended = false;
    d.playing = true;
    actionLocked("hand play " + std::to_string(deck));
    lightsLocked(SteadyClock::now());
  }
  flush();
  return util::ok();
}

util::Status Standin::Pause(int deck) {
  {
    util::MutexLock lock(mu_);
    if (!validDeckLocked(deck)) return util::fail("no deck " + std::to_string(deck));
    // The position stays, so Play resumes from here. Pausing an empty deck succeeds and changes
    // nothing on it.
    decks_[static_cast<std::size_t>(deck - 1)].playing = false;
    actionLocked("hand pause " + std::to_string(deck));
    lightsLocked(SteadyClock::now());
  }
  flush();
  return util::ok();
}

util::Status Standin::End(int deck) {
  {
    util::MutexLock lock(mu_);
    if (!validDeckLocked(deck)) return util::fail("no deck " + std::to_string(deck));
    Deck& d = decks_[static_cast<std::size_t>(deck - 1)];
    if (!d.loaded) return util::fail("deck " + std::to_string(deck) + " is empty");
    // Leaves the deck in the same state as moveLocked does at a track's end, so the next play
    // starts from 0.
    d.positionSec = d.track.durationSec;
    d.playing = false;
    d.ended = true;
    actionLocked("hand end " + std::to_string(deck));
    lightsLocked(SteadyClock::now());
  }
  flush();
  return util::ok();
}

util::Status Standin::Select(int row) {
  util::MutexLock lock(mu_);
  if (row < 0 || row >= static_cast<int>(library_.size())) {
    return util::fail("no library row " + std::to_string(row));
  }
  cursor_ = row;
  return util::ok();
}

util::Status Standin::Import(const std::string& path) {
  // Reads the file before taking mu_, so the decks keep moving meanwhile and an unreadable file
  // leaves the old library in place. Loaded decks hold their own copy of the track and aren't
  // touched.
  auto rows = readPlaylist(path);
  if (!rows) return std::unexpected(rows.error());
  util::MutexLock lock(mu_);
  library_ = std::move(*rows);
  cursor_ = 0;
  actionLocked("import " + std::to_string(library_.size()));
  return util::ok();
}

// Applies to later loads; a load light already waiting keeps its due time.
void Standin::SetLoadLights(bool on, std::chrono::milliseconds delay) {
  util::MutexLock lock(mu_);
  loadLights_ = on;
  loadLightDelay_ = delay;
}

// Switching off sends no note-offs; lightsLocked just stops queuing. After switching on, the next
// tick sends the lights.
void Standin::SetLighting(bool on) {
  util::MutexLock lock(mu_);
  lighting_ = on;
  if (on) shown_.assign(decks_.size(), -1);  // shows every light afresh
}

void Standin::Advance(std::chrono::milliseconds d) {
  {
    util::MutexLock lock(mu_);
    // Takes the time as given, without opts_.speed, so it also works at speed 0. Only playing
    // decks move: one at 170 s of a 180 s track, advanced by 20 s, stops at 180 and is marked
    // ended.
    moveLocked(std::chrono::duration<double>(d).count());
    lightsLocked(SteadyClock::now());
  }
  flush();
}

// ---- What it holds -------------------------------------------------------------------------

std::string Standin::StateJSON() {
  util::MutexLock lock(mu_);
  nlohmann::json decks = nlohmann::json::array();
  for (std::size_t i = 0; i < decks_.size(); ++i) {
    const Deck& d = decks_[i];
    decks.push_back({{"deck", i + 1},
                     {"loaded", d.loaded},
                     {"title", d.track.title},
                     {"artist", d.track.artist},
                     {"path", d.track.path},
                     {"durationSec", d.track.durationSec},
                     {"positionSec", d.positionSec},
                     {"pitchPercent", d.pitchPercent},
                     {"playing", d.playing},
                     {"ended", d.ended}});
  }
  nlohmann::json out{{"decks", decks},
                     {"cursor", cursor_},
                     {"selected", library_.empty() ? "" : library_[static_cast<std::size_t>(cursor_)].title},
                     {"library", library_.size()},
                     {"loadLights", loadLights_},
                     {"lights", lightsName(opts_.lights)},
                     {"lighting", lighting_},
                     {"software", opts_.software},
                     {"djayDB", opts_.djayDB}};
  if (!historyError_.empty()) out["historyError"] = historyError_;
  return out.dump();
}

std::vector<std::string> Standin::Received() {
  util::MutexLock lock(mu_);
  return {received_.begin(), received_.end()};
}

std::vector<std::string> Standin::Actions() {
  util::MutexLock lock(mu_);
  return {actions_.begin(), actions_.end()};
}

// ---- Control -------------------------------------------------------------------------------

std::pair<int, std::string> Standin::Control(const std::string& target) {
  const auto qm = target.find('?');
  const std::string path = target.substr(0, qm);
  const auto q = parseQuery(qm == std::string::npos ? std::string_view() : std::string_view(target).substr(qm + 1));
  constexpr std::string_view kPrefix = "/standin/";
  if (!path.starts_with(kPrefix)) return failure(404, "unknown path " + path);
  const std::string action = path.substr(kPrefix.size());
  const auto deck = number(q, "deck");
  // A missing or malformed deck becomes 0, which the deck calls refuse.
  const int d = deck ? static_cast<int>(*deck) : 0;

  if (action == "state") return {200, StateJSON()};
  if (action == "received") return {200, nlohmann::json(Received()).dump()};
  if (action == "actions") return {200, nlohmann::json(Actions()).dump()};
  if (action == "load") {
    // A usable row wins over title and path.
    if (auto row = number(q, "row")) return done(LoadRow(d, static_cast<int>(*row)));
    DjayTrack t;
    auto get = [&](const char* k) { return q.contains(k) ? q.at(k) : std::string(); };
    t.title = get("title");
    t.artist = get("artist");
    t.path = get("path");
    // Without an id the track gets a random one, so separate loads by hand can be told apart in
    // the history.
    t.uuid = q.contains("id") ? get("id") : "hand-" + util::randomHex(8);
    t.durationSec = number(q, "duration").value_or(0);
    if (t.title.empty() && t.path.empty()) return failure(400, "load needs row=N, or title= and path=");
    return done(LoadTrack(d, std::move(t)));
  }
  if (action == "play") return done(Play(d));
  if (action == "pause") return done(Pause(d));
  if (action == "end") return done(End(d));
  // -1 stands for no row given and is refused by Select.
  if (action == "select") return done(Select(static_cast<int>(number(q, "row").value_or(-1))));
  if (action == "lights") {
    // Anything but "0" switches on, and so does leaving the parameter out.
    SetLighting(!q.contains("on") || q.at("on") != "0");
    return done(util::ok());
  }
  if (action == "import") {
    if (!q.contains("path")) return failure(400, "import needs path=");
    return done(Import(q.at("path")));
  }
  if (action == "loadlights") {
    SetLoadLights(!q.contains("on") || q.at("on") != "0",
                  std::chrono::milliseconds(static_cast<std::int64_t>(number(q, "delay").value_or(0))));
    return done(util::ok());
  }
  if (action == "advance") {
    Advance(std::chrono::milliseconds(static_cast<std::int64_t>(number(q, "ms").value_or(0))));
    return done(util::ok());
  }
  return failure(404, "unknown action " + action);
}

// Binds to the loopback address, so only this machine can connect. Failures are returned before
// any thread starts; after that controlLoop owns the socket and closes it.
util::Result<int> Standin::StartControl(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(std::string("midi-standin: socket: ") + std::strerror(errno));
  // SO_REUSEADDR lets a restarted program bind the port again while old connections are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return util::fail("midi-standin: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
  }
  // For port 0 the system picks a free port, and getsockname reads back which one.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  control_ = std::jthread([this, fd](std::stop_token st) { controlLoop(std::move(st), fd); });
  return static_cast<int>(ntohs(addr.sin_port));
}

void Standin::controlLoop(std::stop_token st, int listenFd) {
  while (!st.stop_requested()) {
    pollfd p{listenFd, POLLIN, 0};
    // Waits at most 100 ms at a time so that a stop request is noticed even when nobody connects.
    // Requests are served one after another on this thread.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    if (readRequest(fd, request)) {
      // "GET /standin/play?deck=1 HTTP/1.1"
      const auto sp1 = request.find(' ');
      // The target lies between the first two spaces of the request line; without both, the
      // prepared 400 goes out.
      const auto sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
      std::pair<int, std::string> answer = failure(400, "bad request");
      if (sp2 != std::string::npos) answer = Control(request.substr(sp1 + 1, sp2 - sp1 - 1));
      const char* reason = answer.first == 200 ? "OK" : answer.first == 404 ? "Not Found" : "Bad Request";
      writeAll(fd, "HTTP/1.1 " + std::to_string(answer.first) + " " + reason +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(answer.second.size()) + "\r\nConnection: close\r\n\r\n" + answer.second);
    }
    ::close(fd);
  }
  ::close(listenFd);
}

}  // namespace bridge::midistandin
