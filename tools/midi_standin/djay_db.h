// A djay-style library database, written with the sqlite3 library: the table djay
// keeps its objects in ("database2"), with TSAF blobs from the project's encoder.
// The MIDI stand-in keeps one as djay would (tracks, playlists, and a history row
// for every load); tests write their own with it. Nothing here is taken from djay:
// it holds just the collections and fields the Bridge reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace bridge::midistandin {

// One library track.
struct DjayTrack {
  std::string uuid;
  std::string title;
  std::string artist;
  std::string path;  // a local file path (C:\Music\a.mp3 or /music/a.mp3); empty for a stream
  std::string streamURI;
  double durationSec = 0;
  double bpm = 0;
};

struct DjayPlaylist {
  std::string uuid;
  std::string name;
  std::vector<std::string> trackUUIDs;
};

// One load as djay records it in its history.
struct DjayLoad {
  std::string id;  // empty: a fresh random identifier
  std::string trackUUID;
  std::string title;
  double durationSec = 0;
  int deck = 1;
  util::Time at;  // the zero time: now
  std::string source = "localFile";
};

// The file URI of a local path: C:\Music\My Song.mp3 → file:///C:/Music/My%20Song.mp3.
std::string fileURI(const std::string& path);

// Creates the database (replacing nothing that exists: the table and index are made
// when missing) in write-ahead-log mode, and adds the tracks (a location row and an
// analysis row each) and the playlists (a playlist row and one item row per track).
util::Status CreateDjayLibrary(const std::string& path, const std::vector<DjayTrack>& tracks,
                               const std::vector<DjayPlaylist>& playlists = {});
// Appends one history row; returns its identifier.
util::Result<std::string> AppendDjayLoad(const std::string& path, DjayLoad load);

}  // namespace bridge::midistandin
