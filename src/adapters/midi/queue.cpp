/*
 * Turns queue rows into extended M3U text and back, and keeps that text in one file. Writing goes
 * through Render, which checks each path and cleans the labels, and then writeLocked, which swaps
 * in a finished temporary file; reading goes through readLocked and Parse. RemoveHeadIf joins both
 * directions under a single hold of the queue's mutex, so no other write through the same Queue
 * falls between its read and its write. Render and Parse must agree on the tags and on the " | "
 * and " - " separators.
 */
#include "adapters/midi/queue.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "adapters/midi/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "util/atomic_file.h"
#include "util/bytes.h"
#include "util/unicode.h"

namespace bridge::adapters::midi::playlist {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kHeader = "#EXTM3U";
constexpr std::string_view kSingerTag = "#EXTBWSINGER:";
constexpr std::string_view kInfTag = "#EXTINF:";
constexpr std::size_t kMaxLine = 1 << 20;

// System error texts as the rest of the messages write them: lower case first.
std::string errText(const std::error_code& ec) {
  std::string m = ec.message();
  // A capital followed by another capital is taken for an abbreviation and kept: "No such file"
  // becomes "no such file", while "IO error" stays.
  if (m.size() >= 2 && m[0] >= 'A' && m[0] <= 'Z' && !(m[1] >= 'A' && m[1] <= 'Z')) m[0] = static_cast<char>(m[0] + 32);
  return m;
}

std::string trimmed(std::string_view s) { return std::string(util::trimSpace(s)); }

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Moves past the inserted text, so a replacement that contains the searched text can't loop
    // forever.
    at += to.size();
  }
  return s;
}

// The path absolute and cleaned, checked to name a file.
util::Result<std::string> normalizePath(const Track& t) {
  const std::string p = trimmed(t.Path);
  if (p.empty()) return util::fail("playlist: " + util::quoted(display(t)) + " has no file path");
  std::error_code ec;
  // A relative path is resolved against the process's current folder, so the result depends on
  // where that is when rendering.
  fs::path abs = fs::absolute(platform::fsPath(p), ec);
  if (ec) return util::fail("playlist: " + util::quoted(p) + ": " + errText(ec));
  // Cleans the text only: "/music/a/../b.mp3" becomes "/music/b.mp3" without asking the disk
  // whether "a" is a link.
  abs = abs.lexically_normal();
  // No trailing separator, except for a root.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  const std::string clean = platform::utf8Path(abs);
  const auto st = fs::status(abs, ec);
  if (ec) return util::fail("playlist: " + clean + ": " + errText(ec));
  if (fs::is_directory(st)) return util::fail("playlist: " + clean + " is a directory");
  return clean;
}

// An integer after optional spaces, as the duration of an EXTINF line; nothing when
// there is none or it does not fit.
std::optional<std::int64_t> leadingInt(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, because signed overflow is undefined. As v never goes below zero,
    // negating it at the end always fits.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  // A lone sign or a text without digits is no number. Digits followed by something else do count:
  // "215.7" gives 215.
  if (i == start) return std::nullopt;
  return negative ? -v : v;
}

// The row an EXTINF line describes (its path comes from the next path line).
Track parseExtinf(std::string_view line, const std::string& singer) {
  line.remove_prefix(kInfTag.size());
  std::int64_t duration = -1;
  std::string label;
  // Only the first comma separates, so later commas stay in the label. An unreadable duration
  // keeps the -1 set above, which ends as 0, unknown.
  if (const auto comma = line.find(','); comma != std::string_view::npos) {
    if (auto d = leadingInt(line.substr(0, comma))) duration = *d;
    label = std::string(line.substr(comma + 1));
  } else {
    label = std::string(line);
  }
  // Takes off the prefix that display put on, but only when it matches the singer tag read before;
  // the 3 is the length of " | ". With singer "Singer A", "Singer A | The Tin Pilots - Lantern
  // Creek" leaves "The Tin Pilots - Lantern Creek".
  if (!singer.empty() && label.starts_with(singer + " | ")) label.erase(0, singer.size() + 3);
  Track t;
  // Splits at the first " - ": "A - B - C" gives artist "A" and title "B - C".
  if (const auto dash = label.find(" - "); dash != std::string::npos) {
    t.Artist = trimmed(std::string_view(label).substr(0, dash));
    t.Title = trimmed(std::string_view(label).substr(dash + 3));
  } else {
    t.Title = trimmed(label);
  }
  t.Singer = singer;
  t.DurationSec = duration < 0 ? 0 : duration;
  return t;
}

}  // namespace

std::string sanitizeLabel(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return trimmed(s);
}

// The singer stands before " | " in a row's label, so the name itself must not contain that
// separator. Each pass of the loop shortens the text, so it comes to an end.
std::string sanitizeSinger(std::string_view text) {
  // Again until none is left: "a | | b" becomes "a | b" after one pass.
  std::string s = sanitizeLabel(text);
  while (s.find(" | ") != std::string::npos) s = replaceAll(std::move(s), " | ", " ");
  return trimmed(s);
}

std::string body(const Track& t) {
  const std::string artist = trimmed(t.Artist);
  const std::string title = trimmed(t.Title);
  if (!artist.empty() && !title.empty()) return artist + " - " + title;
  if (!title.empty()) return title;
  if (!artist.empty()) return artist;
  std::string name(fileNameOf(t.Path));
  // Cuts at the last dot only: "lantern.creek.mp3" gives "lantern.creek".
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  return name;
}

std::string display(const Track& t) {
  const std::string singer = sanitizeSinger(t.Singer);
  return singer.empty() ? body(t) : singer + " | " + body(t);
}

std::string DefaultPath() {
  std::string base = platform::getEnv("ProgramData").value_or("");
#ifdef _WIN32
  if (base.empty()) base = "C:\\ProgramData";
#else
  // No shared program-data folder here: the user's own configuration root, never a
  // folder relative to wherever the Bridge was started.
  if (base.empty()) base = platform::userConfigDir();
#endif
  return platform::joinPath(platform::joinPath(base, "Bellwick"), "app_queue.m3u");
}

util::Result<std::string> Render(const std::vector<Track>& rows) {
  std::string out(kHeader);
  out += kCRLF;
  for (const Track& row : rows) {
    auto path = normalizePath(row);
    // Nothing of the rows already rendered is handed out, so a caller never gets a partial list.
    if (!path) return std::unexpected(path.error());
    const std::string singer = sanitizeSinger(row.Singer);
    if (!singer.empty()) {
      out += kSingerTag;
      out += singer;
      out += kCRLF;
    }
    out += kInfTag;
    // A length below 1 is written as -1, which Parse turns back into 0.
    out += std::to_string(row.DurationSec < 1 ? -1 : row.DurationSec);
    out += ',';
    // Artist and title may hold line breaks; left in, the rest of the label would start a new line
    // and be read back as a path.
    out += sanitizeLabel(display(row));
    out += kCRLF;
    out += *path;
    out += kCRLF;
  }
  return out;
}

// Singer and pending details gather from tag lines until a path line completes the row. Tags with
// no path line after them produce no row.
util::Result<std::vector<Track>> Parse(std::string_view text) {
  std::vector<Track> rows;
  std::string singer;
  std::optional<Track> pending;
  // A byte-order mark some programs write would otherwise make the header a path.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a further line feed this takes all the remaining text, so a last line without an
    // ending still counts.
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (raw.size() > kMaxLine) return util::fail("playlist: a line is longer than 1 MiB");
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = trimmed(raw);
    if (line.empty()) continue;
    // The two known tags must be tested before the plain '#' case, which would skip them as
    // comments.
    if (line.starts_with(kSingerTag)) {
      singer = sanitizeSinger(std::string_view(line).substr(kSingerTag.size()));
    } else if (line.starts_with(kInfTag)) {
      pending = parseExtinf(line, singer);
    } else if (line.starts_with('#')) {
      continue;
    } else {
      Track row = pending.value_or(Track{});
      // Set again here because the singer tag may also come after the EXTINF line, when the
      // pending row was built without it.
      row.Singer = singer;
      // Uses the raw line, not the trimmed one, so spaces at either end of a file name survive.
      row.Path = std::string(raw);
      rows.push_back(std::move(row));
      pending.reset();
      // Otherwise a following row without a singer tag would inherit this singer.
      singer.clear();
    }
  }
  return rows;
}

// ---- Queue ---------------------------------------------------------------------------------

Queue::Queue(std::string path) : path_(util::trimSpace(path).empty() ? DefaultPath() : std::move(path)) {}

util::Status Queue::Write(const std::vector<Track>& rows) {
  // Rendered before taking the lock, so checking the paths on disk does not hold up other users of
  // the queue.
  auto bytes = Render(rows);
  if (!bytes) return std::unexpected(bytes.error());
  util::MutexLock lock(mu_);
  return writeLocked(*bytes);
}

util::Result<std::vector<Track>> Queue::Read() {
  util::MutexLock lock(mu_);
  return readLocked();
}

util::Result<bool> Queue::RemoveHeadIf(const Track& loaded) {
  util::MutexLock lock(mu_);
  auto rows = readLocked();
  if (!rows) return std::unexpected(rows.error());
  // Only the paths are compared; a differing artist, title or singer does not prevent the removal.
  if (rows->empty() || normalizeTrackPath(rows->front().Path) != normalizeTrackPath(loaded.Path)) return false;
  rows->erase(rows->begin());
  // Rendered under the lock: the rows are exactly those just read.
  auto bytes = Render(*rows);
  // Render checks the remaining rows again, so one later row whose path fails makes the removal
  // fail and leaves the head in the file.
  if (!bytes) return std::unexpected(bytes.error());
  if (auto st = writeLocked(*bytes); !st) return std::unexpected(st.error());
  return true;
}

util::Status Queue::writeLocked(const std::string& bytes) {
  const fs::path file = platform::fsPath(path_);
  fs::path folderPath = file.parent_path();
  // A bare file name has no parent, and an empty folder name can't be created.
  if (folderPath.empty()) folderPath = ".";
  const std::string folder = platform::utf8Path(folderPath);
  if (auto ec = platform::makeDirs(folder, false)) {
    return util::fail("playlist: cannot create " + folder + ": " + errText(ec));
  }
  // Placed beside the target so that replacing it stays within one file system; the random part
  // keeps two writers from sharing a name.
  const std::string tmp = platform::joinPath(folder, ".bellwick-queue-" + util::randomHex(8) + ".tmp");
  util::Status st;
  if (auto ec = platform::writeNewFile(tmp, bytes, false)) {
    st = util::fail("playlist: cannot write to " + folder + ": " + errText(ec));
  } else {
    std::error_code pec;
    // Set before the swap, so the file has its final rights from the moment it appears: writable
    // by the owner, readable by all.
    fs::permissions(platform::fsPath(tmp), fs::perms(0644), fs::perm_options::replace, pec);
    if (pec) {
      st = util::fail("playlist: " + tmp + ": " + errText(pec));
    } else if (auto rec = platform::replaceFile(tmp, path_)) {
      st = util::fail("playlist: cannot replace " + path_ + ": " + errText(rec));
    }
  }
  std::error_code ignored;
  // Reached on success and failure alike: it clears what a failed step left behind, and after a
  // completed swap there is nothing to remove, hence the ignored error.
  fs::remove(platform::fsPath(tmp), ignored);
  return st;
}

util::Result<std::vector<Track>> Queue::readLocked() {
  auto text = util::readFile(path_);
  if (!text) {
    // Only a missing file counts as an empty queue; other read errors go to the caller, so
    // RemoveHeadIf does not rewrite a file it could not read.
    if (text.error().is(util::kNotFound)) return std::vector<Track>{};
    return std::unexpected(text.error());
  }
  return Parse(*text);
}

}  // namespace bridge::adapters::midi::playlist
