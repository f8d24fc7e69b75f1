// A stand-in for VirtualDJ's Network Control plugin: a small HTTP server on
// 127.0.0.1 that answers GET /query and /execute?script=<vdjscript> with a bearer
// token, over simulated decks that tests (and a DJ or web-app developer trying the
// Bridge without VirtualDJ) can drive by hand: load, play, seek, fall silent, reset
// the playhead at the end, switch timecode. It can also misbehave on purpose: stop
// listening (a closed port), accept and never answer, answer 401 as a bare status
// line, refuse or hang single scripts, and close kept-open connections.
//
// It keeps VirtualDJ's side lists as well: the automix list (playlist_clear,
// playlist_add "path"), the karaoke list (karaoke_clear, karaoke_add "path") with a
// singer per row, and the DJ's free side list (SetSidelist). With a side-list folder
// set (SetSideviewDir) it saves them there as VirtualDJ does, "automix.vdjfolder",
// "karaoke.vdjfolder" and "sidelist.vdjfolder", each replaced whole whenever its list
// changes. A browser cursor walks the karaoke list (browser_scroll N, clamped to the
// list; get_browsed_song 'title' and 'singer'; browsed_song 'singer' "name"); the
// browser can be put elsewhere (SetBrowserOn(false)), where no song is browsed and no
// singer can be set, and one row's singer can be made to read back as something else
// than was written (MisreadSingerAt).
//
// A quoted script argument is everything between the first and the last double quote
// of the line (VirtualDJ has no escapes inside one), so a path may itself hold quotes.
//
// Replies follow the plugin's formats: booleans "true"/"false" ("on"/"off" for
// automix and key lock), numbers in plain decimal (elapsed time in milliseconds,
// song length in seconds, volume 0 to 1, tempo range as a fraction, tempo change in
// percent), texts as they are, and "error: ..." for scripts it cannot run. A deck
// that does not exist answers every query with an empty body.
//
// Besides the plugin's paths, a control listener (StartControl) answers
// /standin/<action>?... so that a separate process can drive the decks and the lists;
// see standin.cpp for the actions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace bridge::vdjstandin {

// One simulated deck as the stand-in holds it.
struct Deck {
  bool loaded = false;
  std::string path;
  std::string title;
  std::string artist;
  double lengthSec = 0;
  double elapsedMs = 0;
  double volume = 1;
  bool playing = false;
  bool timecode = false;
  double pitchPercent = 0;
  double pitchRange = 0.08;
  std::optional<bool> audible;  // forced is_audible answer; otherwise worked out
};

// How the whole plugin behaves.
enum class Mode {
  normal,
  hang,     // accepts, reads the request and never answers
  bare401,  // answers "HTTP/1.1 401" and a line end, then closes
};

// What one script does instead of its ordinary answer.
struct Rule {
  // reply: answer text; hang: never answer; garbage: answer bytes that are not HTTP;
  // status: answer with status and text; hold: answer normally once ReleaseHeld is called.
  enum class Kind { reply, hang, garbage, status, hold };
  std::string prefix;    // scripts beginning with this text
  Kind kind = Kind::reply;
  std::string text;      // the reply body (reply, status)
  int status = 200;      // the status code (status)
  int times = -1;        // how many requests it applies to; -1: all
};

// What the stand-in knows about a track by its path: a load of that path shows its
// title, artist and length, and the side-list files carry its length, tempo and key.
struct KnownTrack {
  std::string title;
  std::string artist;
  double lengthSec = 0;       // 0: unknown (left out of the side-list files)
  std::optional<double> bpm;  // written to the side-list files as given
  std::string key;            // empty: unknown
};

struct Counters {
  std::uint64_t requests = 0;     // requests to /query and /execute
  std::uint64_t connections = 0;  // TCP connections accepted on the plugin port
};

class Standin {
 public:
  // decks: how many decks exist ("1" to decks); token: the bearer token required
  // (empty: none required).
  explicit Standin(int decks = 4, std::string token = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Listens on 127.0.0.1:port (0: a free port) and serves on a thread of its own.
  util::Status Start(int port = 0);
  // Serves the /standin/ control actions on 127.0.0.1:port (0: a free port).
  util::Status StartControl(int port = 0);
  int port() const;
  int controlPort() const;
  // Stops listening and drops every open connection (a closed port), or listens
  // again on the same port.
  util::Status SetListening(bool on);
  void Stop();

  // ---- Behaviour ----
  void SetMode(Mode mode);
  void SetToken(std::string token);
  void AddRule(Rule rule);
  void ClearRules();
  // Lets every held request (Rule::Kind::hold) be answered.
  void ReleaseHeld();
  // Closes each connection right after answering on it, without announcing it.
  void SetCloseAfterAnswer(bool on);
  // A deck whose track plays out rewinds its playhead to 0 (as VirtualDJ can).
  void SetResetAtEnd(bool on);
  // A streamed (scheme://) load shows on the deck only after this many looks at
  // get_filepath; with a substitute, that reference shows instead.
  void SetStreamFetch(int looks, std::string substitute = {});

  // ---- The DJ's hands ----
  void LoadByHand(const std::string& deck, const std::string& path, const std::string& title,
                  const std::string& artist, double lengthSec);
  void Play(const std::string& deck);
  void Pause(const std::string& deck);
  void Unload(const std::string& deck);
  void Seek(const std::string& deck, double sec);
  void SetVolume(const std::string& deck, double volume);
  void SetCrossfader(double position);  // 0 full left (decks 1, 3) to 1 full right (2, 4)
  void SetTimecode(const std::string& deck, bool on);
  void SetAudible(const std::string& deck, std::optional<bool> audible);
  void SetActiveDeck(std::string deck);  // empty: worked out from what is heard
  void SetAutomix(bool on);
  void SetPitchRange(const std::string& deck, double range);
  // The deck's track now shows under another path (position and everything else kept).
  void SetPath(const std::string& deck, const std::string& path);
  // Tracks known by path: a load of that path takes their title, artist and length.
  void AddTrack(const std::string& path, const std::string& title, const std::string& artist, double lengthSec);
  // The same with tempo and key (replaces what was known of that path).
  void AddTrackInfo(const std::string& path, KnownTrack track);
  // Moves every playing deck on by d; a deck reaching its track's end stops there.
  void Advance(std::chrono::milliseconds d);
  // Advances the decks by wall time times speed on a thread of its own.
  void RunClock(double speed);


  // ---- VirtualDJ's side lists and browser ----
  // Saves the automix, karaoke and free side lists in dir (created when missing) at
  // once and again whenever one changes; empty: no longer saved. A failed write is
  // reported on standard error and otherwise ignored.
  void SetSideviewDir(std::string dir);
  // The DJ's free side list.
  void SetSidelist(std::vector<std::string> paths);
  // true (the default): the browser shows the karaoke list; false: it shows something
  // else, so no song is browsed, no singer can be set and scrolling moves nothing.
  void SetBrowserOn(bool onKaraokeList);
  // The singer written at this 0-based karaoke row reads back as readBack instead;
  // one rule at a time (a call replaces it); row SIZE_MAX with an empty readBack
  // clears it.
  void MisreadSingerAt(std::size_t row, std::string readBack);

  // ---- Observing ----
  Deck DeckOf(const std::string& deck) const;
  Counters Count() const;
  // Every script received on /query and /execute, in order, with its path ("query: x").
  std::vector<std::string> Received() const;
  // How many received scripts begin with prefix.
  int ReceivedCount(const std::string& prefix) const;
  std::string LastAuthorization() const;
  // The automix and karaoke lists as filled by script.
  std::vector<std::string> AutomixList() const;
  std::vector<std::string> KaraokeList() const;
  // The karaoke list row by row: path and the singer written there ("" for none).
  std::vector<std::pair<std::string, std::string>> KaraokeRows() const;
  // The DJ's free side list.
  std::vector<std::string> Sidelist() const;
  // The browser cursor's 0-based row in the karaoke list.
  std::size_t BrowserCursor() const;
  // The state as JSON text (decks, counters, the side lists and the browser), for the
  // control listener and demos.
  std::string StateJson() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge::vdjstandin
