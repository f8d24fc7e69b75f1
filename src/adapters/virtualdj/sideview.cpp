// VirtualDJ's side lists: reading the automix, karaoke and free side lists from
// the files VirtualDJ saves, replacing the automix list, the automix switch, and
// filling the karaoke list with each row's singer attached by walking VirtualDJ's
// browser row by row and reading every name back.
#include <charconv>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <pugixml.hpp>

#include "adapters/virtualdj/adapter.h"
#include "adapters/virtualdj/protocol.h"
#include "platform/env.h"
#include "platform/path.h"
#include "util/atomic_file.h"
#include "util/mutex.h"
#include "util/unicode.h"

namespace bridge::adapters::virtualdj {
namespace fs = std::filesystem;

namespace {

// Side-list files are a few kilobytes; anything near this is not one.
constexpr std::uintmax_t kMaxListFileBytes = 64ull << 20;

std::optional<std::int64_t> readInteger(std::string_view text) {
  text = util::trimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A list name that names a file in the side-list folder and nothing else.
bool plainListName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// A path that would end the quoted script argument it is written in.
bool breaksQuotedArg(std::string_view path) { return path.find_first_of("\"\r\n") != std::string_view::npos; }

}  // namespace

std::optional<std::string> sideviewDir() {
  const auto local = platform::getEnv("LOCALAPPDATA");
  if (!local || local->empty()) return std::nullopt;
  return platform::utf8Path(platform::fsPath(*local) / "VirtualDJ" / "Sideview");
}

std::string normLibPath(std::string_view path) {
  std::string p(util::trimSpace(path));
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return util::toLower(p);
}

std::string sanitizeVDJArg(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '"') continue;
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  return std::string(util::trimSpace(out));
}

util::Result<std::vector<core::SideviewEntry>> vdjFolder(std::string document) {
  pugi::xml_document doc;
  // No DOCTYPE nodes and no entity definitions: only the five predefined entities and
  // character references are ever expanded.
  const unsigned options = pugi::parse_default & ~pugi::parse_eol;
  const pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(document.data(), document.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    return util::fail("the list file is not readable XML (" + std::string(parsed.description()) + " at byte " +
                      std::to_string(parsed.offset) + ")");
  }
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "VirtualFolder") {
    return util::fail("the list file's root element is " + util::quoted(root.name()) + ", not \"VirtualFolder\"");
  }
  std::vector<core::SideviewEntry> entries;
  std::int64_t i = 0;
  for (const pugi::xml_node song : root.children("song")) {
    const std::int64_t position = i++;
    const std::string_view path = song.attribute("path").as_string();
    if (path.empty()) continue;
    core::SideviewEntry e;
    const auto idx = readInteger(song.attribute("idx").as_string());
    e.Index = idx.value_or(0);
    if (position > 0 && e.Index == 0) e.Index = position;
    e.FilePath = std::string(path);
    e.DurationSec = readDecimal(song.attribute("songlength").as_string()).value_or(0);
    e.BPM = readDecimal(song.attribute("bpm").as_string()).value_or(0);
    e.Key = song.attribute("key").as_string();
    entries.push_back(std::move(e));
  }
  return entries;
}

struct Adapter::PathIndex {
  std::shared_ptr<const LibraryIndex> of;  // keeps the tracks pointed at alive
  std::unordered_map<std::string, const core::Track*> byPath;
};

std::shared_ptr<const Adapter::PathIndex> Adapter::pathIndexFor(std::shared_ptr<const LibraryIndex> cached) {
  {
    util::MutexLock lock(pathMu_);
    if (pathIndex_ && pathIndex_->of == cached) return pathIndex_;
  }
  // Every cached track under its normalised path; the first track wins a shared path.
  auto built = std::make_shared<PathIndex>();
  built->of = std::move(cached);
  built->byPath.reserve(built->of->size());
  for (const auto& t : built->of->tracks()) {
    if (t.FilePath.empty()) continue;
    built->byPath.emplace(normLibPath(t.FilePath), &t);
  }
  util::MutexLock lock(pathMu_);
  pathIndex_ = built;
  return built;
}

std::string Adapter::sideviewFolder() const {
  if (!timing_.TEST_sideviewDir.empty()) return timing_.TEST_sideviewDir;
  return sideviewDir().value_or(std::string());
}

util::Result<core::LibraryListing> Adapter::LibraryTracks(const core::Context&) { return library_->Listing(); }


util::Result<core::SideviewList> Adapter::SideviewList(const core::Context&, const std::string& name) {
  core::SideviewList list;
  list.Name = name;
  if (!plainListName(name)) return util::fail("unknown sideview list " + util::quoted(name));
  const std::string dir = sideviewFolder();
  if (dir.empty()) return list;
  const fs::path file = platform::fsPath(dir) / platform::fsPath(name + ".vdjfolder");
  const std::string fileText = platform::utf8Path(file);
  const auto written = modTimeOf(fileText);
  if (!written) return list;
  list.ModifiedAt = *written;

  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size > kMaxListFileBytes) {
    return std::unexpected(util::Error("reading the " + name + " list: the file " + util::quoted(fileText) +
                                       " is " + std::to_string(size >> 20) + " MiB, far larger than a list"));
  }
  auto text = util::readFile(fileText);
  if (!text) return std::unexpected(util::Error::wrap("reading the " + name + " list", text.error()));
  auto entries = vdjFolder(std::move(*text));
  if (!entries) return std::unexpected(util::Error::wrap("reading the " + name + " list", entries.error()));

  if (auto cached = library_->Cached()) {
    const auto index = pathIndexFor(std::move(cached));
    for (auto& e : *entries) {
      const auto it = index->byPath.find(normLibPath(e.FilePath));
      if (it == index->byPath.end()) continue;
      e.Title = it->second->Title;
      e.Artist = it->second->Artist;
    }
  }
  list.Entries = std::move(*entries);
  return list;
}

// ---- Automix -----------------------------------------------------------------------------------

util::Status Adapter::SetAutomix(const core::Context& ctx, bool on) {
  const Reply r = exec(ctx, on ? "automix on" : "automix off");
  if (!r.ok()) return std::unexpected(*r.err);
  const bool now = AutomixOn(ctx);
  util::MutexLock lock(mu_);
  automix_ = now;
  return util::ok();
}

bool Adapter::AutomixOn(const core::Context& ctx) {
  const Reply r = query(ctx, "automix");
  return r.ok() && boolOf(r.text);
}

// ---- The one-at-a-time lock of the list changes -------------------------------------------------

util::Status Adapter::acquireLists(const core::Context& ctx) {
  util::MutexLock lock(listsMu_);
  if (!ctx.wait(lock, listsCv_, [&]() EXCLUSIVE_LOCKS_REQUIRED(listsMu_) { return !listsBusy_; })) {
    const auto why = ctx.err().value_or(util::Error("context canceled"));
    return std::unexpected(util::Error::wrap(
        "another change to VirtualDJ's lists was still running when the request ended", why));
  }
  listsBusy_ = true;
  return util::ok();
}

void Adapter::releaseLists() {
  {
    util::MutexLock lock(listsMu_);
    listsBusy_ = false;
  }
  listsCv_.notifyAll();
}

namespace {
// Releases the list lock when the change ends, however it ends.
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
}  // namespace

// ---- Replacing the automix list -----------------------------------------------------------------

util::Result<std::vector<std::string>> Adapter::ReplaceAutomixQueue(const core::Context& ctx,
                                                                   const std::vector<std::string>& paths) {
  // A path is written inside a quoted script argument: one that could end the argument
  // is refused before the list is touched.
  for (const auto& p : paths) {
    if (breaksQuotedArg(p)) {
      return util::fail("adding " + util::quoted(p) +
                        ": the path holds a double quote or a line break, which no file path has and which cannot "
                        "be sent to VirtualDJ");
    }
  }
  if (auto st = acquireLists(ctx); !st) return std::unexpected(st.error());
  OnExit release{[this] { releaseLists(); }};
  return replaceAutomix(ctx, paths);
}

util::Result<std::vector<std::string>> Adapter::replaceAutomix(const core::Context& ctx,
                                                               const std::vector<std::string>& paths) {
  if (const Reply r = exec(ctx, "playlist_clear"); !r.ok()) return std::unexpected(*r.err);
  bool any = false;
  for (const auto& p : paths) {
    if (util::trimSpace(p).empty()) continue;
    any = true;
    if (const Reply r = exec(ctx, "playlist_add \"" + p + "\""); !r.ok()) {
      return std::unexpected(util::Error::wrap("adding " + util::quoted(p), *r.err));
    }
  }
  if (!any) return std::vector<std::string>{};
  auto list = SideviewList(ctx, "automix");
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> held;
  held.reserve(list->Entries.size());
  for (const auto& e : list->Entries) held.push_back(e.FilePath);
  return held;
}

// ---- Filling the karaoke list -------------------------------------------------------------------

util::Result<core::KaraokeRotationResult> Adapter::SetKaraokeRotation(const core::Context& ctx,
                                                                      const std::vector<core::KaraokeRow>& rows) {
  if (auto st = acquireLists(ctx); !st) return std::unexpected(st.error());
  OnExit release{[this] { releaseLists(); }};
  return fillKaraoke(ctx, rows);
}

util::Result<core::KaraokeRotationResult> Adapter::fillKaraoke(const core::Context& ctx,
                                                               const std::vector<core::KaraokeRow>& rows) {
  core::KaraokeRotationResult res;
  if (const Reply r = exec(ctx, "karaoke_clear"); !r.ok()) {
    return std::unexpected(util::Error::wrap("could not clear the karaoke list", *r.err));
  }

  std::vector<const core::KaraokeRow*> kept;
  for (const auto& row : rows) {
    const std::string path = sanitizeVDJArg(row.FilePath);
    if (path.empty()) continue;
    if (const Reply r = exec(ctx, "karaoke_add \"" + path + "\""); !r.ok()) {
      return std::unexpected(util::Error::wrap("could not add a track to the karaoke list", *r.err));
    }
    ++res.Rows;
    kept.push_back(&row);
  }
  if (kept.empty()) return res;

  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (const Reply r = exec(ctx, "browser_scroll -1"); !r.ok()) {
      return std::unexpected(util::Error::wrap("could not move to the top of the karaoke list", *r.err));
    }
  }

  if (const Reply r = query(ctx, "get_browsed_song 'title'"); !r.ok()) {
    res.Partial = true;
    res.Message = "All " + std::to_string(res.Rows) + " are in VirtualDJ's karaoke list, but the singer names could "
                  "not be attached: VirtualDJ's browser is not on that list at the moment, and that is the only way "
                  "to set a singer. Click the karaoke list in VirtualDJ and send again to add the names.";
    return res;
  }

  // The walk stops at the first request VirtualDJ refuses: the songs are in the list,
  // and the answer says how far the singers got.
  const auto partialSingerFailure = [&res](std::size_t row, const util::Error& err) {
    res.Partial = true;
    res.Message = "All " + std::to_string(res.Rows) + " are in the karaoke list, and " +
                  std::to_string(res.Singers) + " of them carry a singer. VirtualDJ stopped accepting names at row " +
                  std::to_string(row + 1) + " (" + err.message() +
                  ") \u2014 its browser has to be on the karaoke list for that part to work. Click that list in "
                  "VirtualDJ and send again to fill in the rest.";
  };

  for (std::size_t l = 0; l < kept.size(); ++l) {
    const std::string singer = sanitizeVDJArg(kept[l]->SingerName);
    if (!singer.empty()) {
      if (const Reply r = exec(ctx, "browsed_song 'singer' \"" + singer + "\""); !r.ok()) {
        partialSingerFailure(l, *r.err);
        return res;
      }
      const Reply back = query(ctx, "get_browsed_song 'singer'");
      if (!back.ok()) {
        partialSingerFailure(l, *back.err);
        return res;
      }
      const std::string readBack(util::trimSpace(back.text));
      if (readBack == singer) {
        ++res.Singers;
      } else {
        const Reply title = query(ctx, "get_browsed_song 'title'");
        res.Partial = true;
        res.Message = "Stopped at row " + std::to_string(l + 1) + ": the singer read back as " +
                      util::quoted(readBack) + ", not " + util::quoted(singer) + " (the row says " +
                      util::quoted(title.text) +
                      "). The rest of the list is left without singers rather than risk putting them against the "
                      "wrong songs.";
        return res;
      }
    }
    if (l + 1 < kept.size()) {
      if (const Reply r = exec(ctx, "browser_scroll 1"); !r.ok()) {
        partialSingerFailure(l, *r.err);
        return res;
      }
    }
  }
  return res;
}

}  // namespace bridge::adapters::virtualdj
