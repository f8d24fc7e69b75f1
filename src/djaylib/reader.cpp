// Paths, signatures and the three readers of djay's database: tracks, playlists and
// the load history.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "djaylib/djaylib.h"
#include "platform/env.h"
#include "platform/path.h"
#include "sqlitero/sqlitero.h"
#include "util/unicode.h"

namespace bridge::djaylib {
namespace {

namespace fs = std::filesystem;
using sqlitero::Value;

// ---- Source URIs -----------------------------------------------------------------------------

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nothing for a broken escape or a decoded zero byte.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: in "a%2" the sign is at 1 and the size is 3, so 1 + 2 >= 3 ends the
    // decoding.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexDigit(s[i + 1]);
    const int lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Escapes are decoded byte by byte, so a UTF-8 character written as "%C3%A9" comes out as its
    // two bytes in order.
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    // Skips the two digits; the loop's own step then passes the percent sign.
    i += 2;
  }
  return out;
}

bool schemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences are not disturbed.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The file name without its extension (the text from the last "." of the name).
std::string fileStem(std::string_view path) {
  // Both separators count. "C:\m\a.b.mp3" gives "a.b", a name without a dot is returned whole, and
  // ".mp3" gives an empty string.
  const std::size_t slash = path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

// ---- Rows of database2 -----------------------------------------------------------------------

// The value at position i of a row, or nullptr when the row is too short.
Value* at(std::span<Value> row, int i) {
  // The negative test catches a column position still at -1 and must precede the cast, which would
  // make it a huge index.
  if (i < 0 || static_cast<std::size_t>(i) >= row.size()) return nullptr;
  return &row[static_cast<std::size_t>(i)];
}

// The database, its "database2" table and the positions of the two columns read.
struct Table {
  sqlitero::DB db;
  std::int64_t root = 0;
  int collection = -1;
  int data = -1;
};

// Each of the three readers opens the database anew through here. A failed open, a failed table
// lookup and a missing column all come back as errors, so a scan starts with both positions known.
util::Result<Table> openTable(const std::string& path, const util::Context& ctx) {
  auto db = sqlitero::Open(path, ctx);
  if (!db) return std::unexpected(db.error());
  auto info = db->Table(kTable);
  if (!info) return std::unexpected(info.error());
  const auto cols = sqlitero::ColIndex(info->columns);
  const auto c = cols.find("collection");
  const auto d = cols.find("data");
  if (c == cols.end() || d == cols.end()) {
    return std::unexpected(util::Error(std::string(kNoCollectionDataText), std::string(kErrLibrarySchema)));
  }
  return Table{std::move(*db), info->root, c->second, d->second};
}

// Calls fn(collection, object) for every row whose collection is wanted, whose data
// is a blob that decodes and whose object has a "uuid" text; other rows are skipped
// without a word.
template <class Wanted, class Fn>
util::Status scanObjects(const Table& t, Wanted wanted, Fn fn) {
  return t.db.ScanTable(t.root, [&](std::int64_t, std::span<Value> row) -> util::Status {
    // The cheap tests come first, so that blobs of unwanted collections are not decoded.
    const Value* coll = at(row, t.collection);
    const Value* data = at(row, t.data);
    if (coll == nullptr || data == nullptr || !data->isBlob()) return util::ok();
    if (!coll->isText() && !coll->isBlob()) return util::ok();
    const std::string_view collection = coll->bytes();
    if (!wanted(collection)) return util::ok();
    auto obj = decodeTSAF(data->bytes());
    // A blob that does not decode returns ok on purpose: an error here would end the scan, and one
    // bad row would cost the whole library.
    if (!obj || obj->Str("uuid").empty()) return util::ok();
    fn(collection, *obj);
    return util::ok();
  });
}

// What a row of the analysis collection contributes.
struct Analysis {
  // Zero stands for unknown here: Load takes over this duration just for tracks whose own is 0,
  // while the BPM is copied as it is.
  double bpm = 0;
  double duration = 0;  // of its first title object
};

// A real as a whole number, truncated; nothing when it does not fit.
std::optional<std::int64_t> truncated(double r) {
  if (!std::isfinite(r)) return std::nullopt;
  const double t = std::trunc(r);
  // The upper bound is strict because 2^63 does not fit, while -2^63 does. Inside the range the
  // fraction is cut toward zero: 3.9 gives 3 and -3.9 gives -3.
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return static_cast<std::int64_t>(t);
  return std::nullopt;
}

// 2001-01-01 00:00:00 UTC plus seconds (0 when not finite; kept within the years
// a time can show).
util::Time historyTime(double seconds) {
  constexpr double kLimit = 1e11;  // about 3000 years
  if (!std::isfinite(seconds) || std::fabs(seconds) > kLimit) seconds = 0;
  // Rounding down keeps the nanoseconds from going negative for times before 2001: -1.25 splits
  // into -2 and 750,000,000.
  const double whole = std::floor(seconds);
  auto nanos = static_cast<std::int32_t>(std::llround((seconds - whole) * 1e9));
  auto secs = static_cast<std::int64_t>(whole);
  // Rounding can reach a full second: a fraction of 0.9999999999 gives 1,000,000,000 nanoseconds,
  // which is carried into the seconds.
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++secs;
  }
  return util::Time::fromUnix(kHistoryEpochUnixSec + secs, nanos);
}

}  // namespace

// ---- Paths -----------------------------------------------------------------------------------

std::vector<std::string> candidatePaths(const std::string& home) {
  // The order of the two paths matters: DefaultPathFrom returns the first that exists, and the
  // first of all when neither does. Without a home directory there are no candidates.
  if (home.empty()) return {};
  const fs::path base = platform::fsPath(home) / "Music" / "djay";
  return {platform::utf8Path(base / "djay Media Library" / "MediaLibrary.db"),
          platform::utf8Path(base / "djay Media Library.djayMediaLibrary" / "MediaLibrary.db")};
}

std::string DefaultPathFrom(const std::optional<std::string>& localAppData, const std::string& home,
                            const std::string& dotFolderHome) {
  // The value of localAppData is merely tested for being non-empty; the path itself is built from
  // home.
  const bool windowsLayout = (localAppData && !localAppData->empty()) || dotFolderHome.empty();
  if (!windowsLayout) return platform::joinPath(dotFolderHome, kStandInLibrary);
  const auto candidates = candidatePaths(home);
  if (candidates.empty()) return {};
  for (const auto& c : candidates) {
    std::error_code ec;
    // With the error code argument exists does not throw, and a path that cannot be checked counts
    // as absent.
    if (fs::exists(platform::fsPath(c), ec)) return c;
  }
  // No library exists yet, but a path is still returned. The library then has a place whose
  // signature changes once the file appears.
  return candidates.front();
}

std::string DefaultPath() {
  return DefaultPathFrom(platform::getEnv("LOCALAPPDATA"), platform::homeDir(), platform::dotFolderHome());
}

std::string filePathFromURI(std::string_view uri) {
  // A URI with control characters does not parse.
  for (const char c : uri) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  }
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    if (!schemeChar(uri[i], i == 0)) return {};
  }
  // A plain Windows path ends here too: in "C:\a.mp3" the scheme would be "c".
  if (asciiLower(uri.substr(0, colon)) != "file") return {};
  std::string_view rest = uri.substr(colon + 1);
  // Fragment and query are cut before decoding, so an escaped "%23" or "%3F" stays part of the
  // file name.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  std::string host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Without a further slash the whole rest is the host and the path is empty, which is turned
    // down below.
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // A file URI names a host at most: no user, no port.
    if (authority.find_first_of("@:") != std::string_view::npos) return {};
    auto h = unescape(authority);
    if (!h) return {};
    // "localhost" means this machine, so it must not lead to a UNC path.
    host = asciiLower(*h) == "localhost" ? std::string() : *h;
  } else if (!rest.starts_with("/")) {
    return {};  // "file:name" names no path
  }
  auto decoded = unescape(rest);
  if (!decoded) return {};
  std::string path = std::move(*decoded);
  if (path.empty()) return {};
  // Drops the slash in front of a drive letter, "/C:/x" to "C:/x". It has to run before the
  // slashes are turned round, since it looks for '/'.
  if (path.size() > 2 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  std::replace(path.begin(), path.end(), '/', '\\');
  // A file on another machine: its UNC path.
  if (!host.empty()) path = "\\\\" + host + path;
  return path;
}

std::string kindOf(std::string_view path) {
  // Streamed tracks have no path and count as audio.
  if (path.empty()) return "audio";
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "C:\v.1\song" has no extension and is
  // "other".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "other";
  const std::string ext = util::toLower(path.substr(dot));
  static const std::vector<std::string_view> kVideo = {".avi", ".flv", ".m4v", ".mkv", ".mov",
                                                       ".mp4", ".mpeg", ".mpg", ".wmv"};
  // Any extension outside the list counts as audio, known or not.
  return std::find(kVideo.begin(), kVideo.end(), ext) != kVideo.end() ? "video" : "audio";
}

// Gives a key for comparing paths, not one for opening files: "C:\Music\A.mp3" and "
// c:/music/a.MP3" both become "c:/music/a.mp3".
std::string normalizePath(std::string_view path) {
  std::string p(util::trimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  return util::toLower(p);
}

// Size and modification time stand in for the content, so a change is noticed without opening the
// database. A file that is missing or cannot be examined gives "-" instead of an error.
std::string freshness(const std::string& path) {
  std::error_code ec;
  const fs::path p = platform::fsPath(path);
  const auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return "-";
  const auto size = fs::file_size(p, ec);
  if (ec) return "-";
  const auto mod = fs::last_write_time(p, ec);
  if (ec) return "-";
  const auto sys = std::chrono::file_clock::to_sys(mod);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  return std::to_string(size) + "/" + std::to_string(ns);
}

// In SQLite's write-ahead mode new data goes to the "-wal" file first and the main file can stay
// unchanged for a while, so both are looked at. Without a "-wal" file the signature ends in "+-".
std::string signatureOf(const std::string& path) { return freshness(path) + "+" + freshness(path + "-wal"); }

// ---- Reading the database --------------------------------------------------------------------

util::Result<std::vector<Track>> Load(const std::string& path, const util::Context& ctx) {
  auto t = openTable(path, ctx);
  if (!t) return std::unexpected(t.error());

  std::vector<Track> tracks;
  std::unordered_map<std::string, std::size_t> byUUID;  // uuid -> its entry in tracks
  // Analysis rows may come before or after the location rows of the same track, so they are
  // gathered here and joined once the scan is over.
  std::unordered_map<std::string, Analysis> analyses;
  auto wanted = [](std::string_view c) {
    return c == kAnalyzedCollection || c == kLocalLocationsCollection || c == kGlobalLocationsCollection;
  };
  auto scanned = scanObjects(*t, wanted, [&](std::string_view collection, const Object& o) {
    const std::string& uuid = o.Str("uuid");
    if (collection == kAnalyzedCollection) {
      analyses.insert_or_assign(uuid, Analysis{o.Num("bpm"), o.First("titleIDs").Num("duration")});
      return;
    }
    const std::string& sourceURI = o.FirstString("sourceURIs");
    std::string filePath = filePathFromURI(sourceURI);
    if (sourceURI.empty() && filePath.empty()) return;
    const Object& title = o.First("titleIDs");
    std::string name = title.Str("title");
    // A file without a stored title is shown under its file name; a stream without one has nothing
    // to show and is left out.
    if (name.empty() && !filePath.empty()) name = fileStem(filePath);
    if (name.empty()) return;
    Track track;
    track.UUID = uuid;
    track.Title = std::move(name);
    track.Artist = title.Str("artist");
    track.ISRC = title.Str("isrc");
    track.DurationSec = title.Num("duration");
    // A track has either a Path or a StreamURI, not both. The test must come before filePath is
    // moved from in the next statement.
    if (filePath.empty()) track.StreamURI = sourceURI;
    track.Path = std::move(filePath);
    // One entry per uuid: a later row (in either location collection) replaces it.
    if (const auto it = byUUID.find(uuid); it != byUUID.end()) {
      // The later row replaces the entry as a whole, without merging fields, and takes over its
      // position, so the positions in byUUID stay right.
      tracks[it->second] = std::move(track);
    } else {
      byUUID.emplace(uuid, tracks.size());
      tracks.push_back(std::move(track));
    }
  });
  if (!scanned) return std::unexpected(scanned.error());

  for (Track& track : tracks) {
    const auto it = analyses.find(track.UUID);
    if (it == analyses.end()) continue;
    track.BPM = it->second.bpm;
    // The duration from the location row has priority; the analysed one fills in when that is 0.
    if (track.DurationSec == 0) track.DurationSec = it->second.duration;
  }
  // Titles compare byte by byte, so "Zebra" comes before "apple". Equal titles keep the order in
  // which they were found, and TrackIndex falls back on this order for equal scores.
  std::stable_sort(tracks.begin(), tracks.end(), [](const Track& a, const Track& b) { return a.Title < b.Title; });
  return tracks;
}

util::Result<std::vector<Playlist>> LoadPlaylists(const std::string& path, const util::Context& ctx) {
  auto t = openTable(path, ctx);
  if (!t) return std::unexpected(t.error());

  // A playlist names its items, and each item names a track. An item row may follow the playlist
  // that uses it, so the two are joined after the scan.
  std::unordered_map<std::string, std::string> itemTrack;  // playlist item uuid -> track uuid
  std::unordered_map<std::string, Playlist> lists;
  std::vector<std::string> order;
  auto wanted = [](std::string_view c) { return c == kPlaylistItemsCollection || c == kPlaylistsCollection; };
  auto scanned = scanObjects(*t, wanted, [&](std::string_view collection, const Object& o) {
    const std::string& uuid = o.Str("uuid");
    if (collection == kPlaylistItemsCollection) {
      // An item without a track uuid is not recorded and so drops out of its playlist in the join.
      if (const std::string& track = o.Str("mediaItemUUID"); !track.empty()) itemTrack.insert_or_assign(uuid, track);
      return;
    }
    const djaylib::Value* items = o.Get("itemUUIDs");
    if (items == nullptr || !items->isList()) return;
    // Keeps the order of first appearance, which the unordered map loses. It must run before the
    // insertion below, after which the uuid would look known and not be listed.
    if (!lists.contains(uuid)) order.push_back(uuid);
    // For now TrackUUIDs holds item uuids; the loop after the scan replaces them with track uuids.
    // A repeated playlist uuid takes the contents of the later row.
    lists.insert_or_assign(uuid, Playlist{uuid, o.Str("name"), o.Strings("itemUUIDs")});
  });
  if (!scanned) return std::unexpected(scanned.error());

  std::vector<Playlist> out;
  out.reserve(order.size());
  for (const std::string& uuid : order) {
    // Moving is fine here because order holds each uuid once and each has an entry in lists.
    Playlist p = std::move(lists[uuid]);
    std::vector<std::string> trackUUIDs;
    for (const std::string& item : p.TrackUUIDs) {
      // Items without a known track are dropped. A track listed twice stays twice, and a playlist
      // left with no tracks is still returned.
      if (const auto it = itemTrack.find(item); it != itemTrack.end()) trackUUIDs.push_back(it->second);
    }
    p.TrackUUIDs = std::move(trackUUIDs);
    out.push_back(std::move(p));
  }
  return out;
}

util::Result<std::vector<LoadEvent>> LoadHistory(const std::string& path, const util::Context& ctx) {
  auto t = openTable(path, ctx);
  if (!t) return std::unexpected(t.error());

  std::vector<LoadEvent> events;
  auto wanted = [](std::string_view c) { return c == kHistoryCollection; };
  auto scanned = scanObjects(*t, wanted, [&](std::string_view, const Object& o) {
    const djaylib::Value* titleID = o.Get("titleID");
    // A history row without a title object is skipped, since the track's uuid, title and duration
    // are read from there.
    if (titleID == nullptr || !titleID->isObject()) return;
    const Object& title = titleID->object();
    LoadEvent e;
    e.ID = o.Str("uuid");
    e.TrackUUID = title.Str("uuid");
    e.Title = title.Str("title");
    e.DurationSec = title.Num("duration");
    // The deck may be stored as an integer or a real, so 2.0 gives 2, and a real that fits no
    // integer gives -1. With no deck number, or one of another kind, the default of LoadEvent
    // stays.
    if (const djaylib::Value* deck = o.Get("deckNumber"); deck != nullptr) {
      if (deck->kind() == djaylib::Value::Kind::Integer) {
        e.Deck = deck->asInt();
      } else if (deck->kind() == djaylib::Value::Kind::Real) {
        e.Deck = truncated(deck->asReal()).value_or(-1);
      }
    }
    e.At = historyTime(o.Num("startTime"));
    e.Source = o.Str("originSourceID");
    events.push_back(std::move(e));
  });
  if (!scanned) return std::unexpected(scanned.error());
  // Oldest first: AwaitLoad takes the last element as the newest, and WatchLoads reports loads in
  // this order. Loads with the same time keep their order from the scan.
  std::stable_sort(events.begin(), events.end(), [](const LoadEvent& a, const LoadEvent& b) { return a.At < b.At; });
  return events;
}

}  // namespace bridge::djaylib
