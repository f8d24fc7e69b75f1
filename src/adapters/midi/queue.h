// The queue playlist file: the upcoming list of continuous play over MIDI as an
// extended M3U file that the DJ imports into the DJ software, which the Bridge
// reads back to know the next row and rewrites without that row after each load.
//
//   #EXTM3U
//   #EXTBWSINGER:Singer A                               (only for a row with a singer)
//   #EXTINF:215,Singer A | The Tin Pilots - Lantern Creek
//   C:\Music\lanterncreek.mp3
//
// UTF-8 bytes as stored, no byte-order mark, every line ended by CR LF. A row's
// duration is written as -1 when unknown. The file is replaced whole through a
// temporary file in the same folder, so a reader sees the old file or the new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::midi::playlist {

// One row of the queue.
struct Track {
  std::string Path;  // the audio file
  std::string Artist;
  std::string Title;
  std::string Singer;            // the karaoke singer, may be empty
  std::int64_t DurationSec = 0;  // 0 or less: unknown
  bool operator==(const Track&) const = default;
};

// Line breaks turned into spaces, surrounding white space removed.
std::string sanitizeLabel(std::string_view text);
// sanitizeLabel, then every " | " turned into a single space, trimmed again.
std::string sanitizeSinger(std::string_view text);
// "Artist - Title", the title alone, the artist alone, or the file name without
// its extension.
std::string body(const Track& t);
// "Singer | " + body when the row has a singer, else body.
std::string display(const Track& t);

// %ProgramData%\Bellwick\app_queue.m3u (C:\ProgramData when the variable is empty).
std::string DefaultPath();

// The file's bytes for these rows. Each row's path must name an existing file; it
// is written absolute and cleaned. The first row that fails ends rendering.
util::Result<std::string> Render(const std::vector<Track>& rows);

// The rows of a queue file's text; a line longer than 1 MiB is refused.
util::Result<std::vector<Track>> Parse(std::string_view text);

// One queue file; every read and write through one Queue is serialised.
class Queue {
 public:
  // An empty or blank path means DefaultPath().
  explicit Queue(std::string path);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& Path() const { return path_; }

  // Renders the rows, then replaces the file with them. A failure leaves the file as it was.
  util::Status Write(const std::vector<Track>& rows);
  // The rows of the file; a missing file is an empty list.
  util::Result<std::vector<Track>> Read();
  // Removes the first row in one step, but only while it is still `loaded` (paths
  // compared in normalised form); otherwise the file is left as it is (a newer list
  // was written meanwhile). True when the row was removed.
  util::Result<bool> RemoveHeadIf(const Track& loaded);

 private:
  util::Status writeLocked(const std::string& bytes) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  util::Result<std::vector<Track>> readLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const std::string path_;

  util::Mutex mu_;  // serialises the file's reads and writes
};

}  // namespace bridge::adapters::midi::playlist
