// A stand-in for DJ software that takes the Bridge's plain MIDI messages (djay
// Pro, Serato, Traktor, rekordbox, ...), for trying and testing the Bridge's midi
// mode on a machine without DJ software or a MIDI service. It attaches to socket
// cables as the DJ software would to loopMIDI ports:
//
//   - it reads the Bridge's notes and control changes on one cable and acts on them
//     as a DJ's mapping would: play, pause, cue to the start, unload, pitch, library
//     selection down / up, load the selected row onto a deck ("djay" acts as the
//     Bellwick djay mapping does: the play note toggles play and pause, the pause
//     and unload notes are not mapped);
//   - it lights each deck's play light (note 99 + deck) and load light (note 109 +
//     deck) on the feedback cable, in the chosen style: note state (on while playing,
//     off when stopped), activity (a note every half second while playing) or LED
//     (steady while playing, blinking while a loaded deck is paused);
//   - its decks play in real time (or faster, or only when told), and stop at the
//     end of their track;
//   - for djay it keeps a djay-style library database and appends a history row for
//     every load, as djay records its loads;
//   - its library list can be replaced by an imported playlist file (extended M3U,
//     such as the Bridge's queue file), as a DJ imports the queue and selects its
//     first row; its load lights can be held back or delayed, as DJ software whose
//     mapping does not confirm loads.
//
// A control listener on 127.0.0.1 takes the DJ's hands; see StartControl.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "midi_standin/djay_db.h"
#include "midiport/midiport.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::midistandin {

// How the play lights show a deck playing.
enum class Lights { State, Activity, LED };

// "state", "activity" or "led".
std::optional<Lights> lightsNamed(const std::string& name);
std::string lightsName(Lights l);

struct Options {
  std::string cable = "Bellwick";  // where the Bridge's messages arrive
  std::string feedbackCable;       // where the lights go; empty: the same cable
  int channel = 1;                 // 1…16
  int decks = 4;                   // 1…4
  Lights lights = Lights::State;
  std::string software;            // "djay": the Bellwick djay mapping, and the library database
  double speed = 1;                // how fast decks play; 0: only when advanced by hand
  double pitchRange = 8;           // the pitch fader's range in percent
  std::vector<DjayTrack> library;  // the rows of the library list, in order
  std::string djayDB;              // djay's library database to keep (djay only); empty: none
  bool autoStart = false;          // a deck starts as soon as a track loads onto it
  std::chrono::milliseconds blink{250};          // LED: half a blink
  std::chrono::milliseconds activityEvery{500};  // activity: between two notes
  std::chrono::milliseconds tick{25};            // how often decks move and lights change
};

// One simulated deck.
struct Deck {
  bool loaded = false;
  DjayTrack track;
  double positionSec = 0;
  double pitchPercent = 0;
  bool playing = false;
  bool ended = false;
};

class Standin {
 public:
  // Opens the cables (BELLWICK_MIDI_CABLES), writes the library database for djay,
  // and starts the decks.
  static util::Result<std::unique_ptr<Standin>> Start(Options opts);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // ---- The DJ's hands ----

  // Loads library row (0-based) onto the deck, as the DJ would by hand.
  util::Status LoadRow(int deck, int row);
  // Loads a track that is not in the list.
  util::Status LoadTrack(int deck, DjayTrack track);
  util::Status Play(int deck);
  util::Status Pause(int deck);
  // Plays the deck's track to its end.
  util::Status End(int deck);
  // Moves the library selection to the row.
  util::Status Select(int row);
  // Replaces the library list by the rows of a playlist file and selects its first row.
  util::Status Import(const std::string& path);
  // Whether a load lights the deck's load light, and how long after the load.
  void SetLoadLights(bool on, std::chrono::milliseconds delay);
  // Stops (false) or resumes (true) every light.
  void SetLighting(bool on);
  // Moves time on the decks by hand.
  void Advance(std::chrono::milliseconds d);

  // ---- What it holds ----

  // Decks, selection, lights and the recent messages as JSON text.
  std::string StateJSON();
  // The last messages received from the Bridge, in hexadecimal, oldest first.
  std::vector<std::string> Received();
  // What the mapping did with each press, oldest first ("play 1", "unmapped 17", ...).
  std::vector<std::string> Actions();

  // Serves GET /standin/<action>?<query> on 127.0.0.1:port (0: any free port) on a
  // thread of its own and returns the port: state, received, actions,
  // load?deck=D&row=N (or &title=&artist=&path=&duration=), play?deck=D,
  // pause?deck=D, end?deck=D, select?row=N, lights?on=0|1, advance?ms=N,
  // import?path=FILE, loadlights?on=0|1&delay=MS.
  util::Result<int> StartControl(int port);
  // Answers one control request (path and query, no host); the HTTP status and body.
  std::pair<int, std::string> Control(const std::string& target);

  struct Passkey {
   private:
    Passkey() = default;
    friend class Standin;
  };
  Standin(Passkey, Options opts);

 private:
  using Msg = std::array<std::uint8_t, 3>;

  void onMessage(std::span<const std::uint8_t> msg);
  void tickLoop(std::stop_token st);
  void controlLoop(std::stop_token st, int listenFd);
  // Moves the playing decks on by d of real (or advanced) time.
  void moveLocked(double seconds) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Queues the lights that changed since the last call (and the blinks and pings due).
  void lightsLocked(std::chrono::steady_clock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Loads onto a deck; the history row to append when it is djay's.
  std::optional<DjayLoad> loadLocked(int deck, const DjayTrack& track) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void queueLocked(Msg m) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void actionLocked(std::string what) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Sends what is queued, in order, with no lock held.
  void flush();
  void appendHistory(const std::optional<DjayLoad>& load);
  bool validDeckLocked(int deck) const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const Options opts_;

  std::unique_ptr<midiport::Out> out_;  // the feedback cable; set once before any thread starts
  std::unique_ptr<midiport::In> in_;

  mutable util::Mutex mu_;
  std::vector<Deck> decks_ GUARDED_BY(mu_);
  std::vector<DjayTrack> library_ GUARDED_BY(mu_);
  bool loadLights_ GUARDED_BY(mu_) = true;
  std::chrono::milliseconds loadLightDelay_ GUARDED_BY(mu_){0};
  // Load lights held back by the delay: when each is due, and its deck.
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> dueLoadLights_ GUARDED_BY(mu_);
  int cursor_ GUARDED_BY(mu_) = 0;
  bool lighting_ GUARDED_BY(mu_) = true;
  // The light each deck shows now (LED: the blink phase), and when it last changed.
  std::vector<int> shown_ GUARDED_BY(mu_);
  std::vector<std::chrono::steady_clock::time_point> lastLight_ GUARDED_BY(mu_);
  std::deque<std::string> received_ GUARDED_BY(mu_);
  std::deque<std::string> actions_ GUARDED_BY(mu_);
  std::deque<Msg> outbox_ GUARDED_BY(mu_);
  bool sending_ GUARDED_BY(mu_) = false;
  std::string historyError_ GUARDED_BY(mu_);

  std::jthread ticker_;
  std::jthread control_;
  util::Mutex tickMu_;
  util::CondVar tickCv_;
};

}  // namespace bridge::midistandin
