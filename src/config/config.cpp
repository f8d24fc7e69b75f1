/*
 * Finds, reads, checks and writes the Bridge's configuration file. Load reads the text, decode
 * lays its members over a record of defaults, and heal replaces values that mean unset; Save goes
 * the other way through Encode and an atomic write. The Decoder keeps the first mismatch and
 * carries on, so one bad member fails the load without stopping the walk. Error codes separate a
 * missing file, which callers may tolerate, from an invalid one.
 */
#include "config/config.h"

#include <filesystem>
#include <limits>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "util/atomic_file.h"
#include "util/json.h"
#include "util/unicode.h"

namespace bridge::config {
namespace {

using util::Json;

std::string joinPath(const std::string& dir, std::string_view name) {
  return platform::joinPath(dir, name);
}

// Reads JSON members into a record that already holds its defaults; a member the
// file leaves out or sets to null keeps its value. The first mismatch is kept.
class Decoder {
 public:
  explicit Decoder(std::string file) : file_(std::move(file)) {}

  const std::optional<util::Error>& error() const { return error_; }

  // The object at key inside obj, or nullptr when absent, null or wrong.
  const Json* section(const Json& obj, const char* key, const std::string& where) {
    const Json* v = member(obj, key);
    if (v == nullptr) return nullptr;
    // The comma operator records the mismatch and then yields nullptr, so the caller skips the
    // section.
    if (!v->is_object()) return mismatch(where, "an object"), nullptr;
    return v;
  }

  void text(const Json& obj, const char* key, std::string& out, const std::string& where) {
    const Json* v = member(obj, key);
    if (v == nullptr) return;
    if (!v->is_string()) return mismatch(where, "a text");
    out = v->get<std::string>();
  }

  void integer(const Json& obj, const char* key, int& out, const std::string& where) {
    const Json* v = member(obj, key);
    if (v == nullptr) return;
    // Unsigned values are tested first, since a number above the signed 64-bit range would turn
    // negative if read as int64. Here 3000000000 is refused because it exceeds the largest 32-bit
    // int, 2147483647.
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return outOfRange(where);
      out = static_cast<int>(u);
      return;
    }
    // The JSON type decides, not the value: 80.0 is a floating-point number and is refused.
    if (!v->is_number_integer()) return mismatch(where, "a whole number");
    const auto i = v->get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return outOfRange(where);
    out = static_cast<int>(i);
  }

  void real(const Json& obj, const char* key, double& out, const std::string& where) {
    const Json* v = member(obj, key);
    if (v == nullptr) return;
    // Whole numbers pass too, so 8 is read as 8.0.
    if (!v->is_number()) return mismatch(where, "a number");
    out = v->get<double>();
  }

  void boolean(const Json& obj, const char* key, bool& out, const std::string& where) {
    const Json* v = member(obj, key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return mismatch(where, "true or false");
    out = v->get<bool>();
  }

  // An optional switch: null makes it absent.
  void optBoolean(const Json& obj, const char* key, std::optional<bool>& out, const std::string& where) {
    // The lookup is done here and not through member, which would make null look the same as
    // absent.
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (it->is_null()) {
      out.reset();
      return;
    }
    if (!it->is_boolean()) return mismatch(where, "true or false");
    out = it->get<bool>();
  }

  // A list of texts: null empties it; null items are empty texts.
  void texts(const Json& obj, const char* key, std::vector<std::string>& out, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (it->is_null()) {
      out.clear();
      return;
    }
    if (!it->is_array()) return mismatch(where, "a list of texts");
    // The list is gathered aside and moved in at the end, so a bad item leaves the earlier value
    // whole.
    std::vector<std::string> items;
    items.reserve(it->size());
    for (const Json& item : *it) {
      if (item.is_null()) {
        items.emplace_back();
      } else if (item.is_string()) {
        items.push_back(item.get<std::string>());
      } else {
        return mismatch(where, "a list of texts");
      }
    }
    out = std::move(items);
  }

 private:
  // Treats null and absent alike. The pointer refers into obj and is good only while obj lives
  // unchanged.
  static const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void mismatch(const std::string& where, const char* want) {
    fail("\"" + where + "\" must be " + want);
  }
  void outOfRange(const std::string& where) { fail("\"" + where + "\" is out of range"); }
  void fail(const std::string& what) {
    // Later mismatches are ignored, so the message names the first bad member in the order decode
    // visits them.
    if (!error_) error_ = util::Error("parse " + file_ + ": " + what, std::string(kInvalidConfig));
  }

  std::string file_;
  std::optional<util::Error> error_;
};

// The last argument is the dotted path used in error messages; it has to be kept in step with the
// key by hand.
void decodeVirtualDJ(Decoder& d, const Json& o, VirtualDJConfig& c) {
  d.text(o, "host", c.Host, "virtualdj.host");
  d.integer(o, "port", c.Port, "virtualdj.port");
  d.text(o, "authToken", c.AuthToken, "virtualdj.authToken");
  d.integer(o, "pollMs", c.PollMs, "virtualdj.pollMs");
  d.texts(o, "databasePaths", c.DatabasePaths, "virtualdj.databasePaths");
  d.optBoolean(o, "includeStreaming", c.IncludeStreaming, "virtualdj.includeStreaming");
}

void decodeMixxx(Decoder& d, const Json& o, MixxxConfig& c) {
  d.text(o, "portName", c.PortName, "mixxx.portName");
  d.text(o, "portIn", c.PortIn, "mixxx.portIn");
  d.integer(o, "deckCount", c.DeckCount, "mixxx.deckCount");
  d.integer(o, "helloTimeoutMs", c.HelloTimeoutMs, "mixxx.helloTimeoutMs");
  d.text(o, "libraryPath", c.LibraryPath, "mixxx.libraryPath");
}

void decodeMIDI(Decoder& d, const Json& o, MIDIConfig& c) {
  d.text(o, "portName", c.PortName, "midi.portName");
  d.integer(o, "deckCount", c.DeckCount, "midi.deckCount");
  d.integer(o, "channel", c.Channel, "midi.channel");
  d.real(o, "pitchRangePercent", c.PitchRangePercent, "midi.pitchRangePercent");
  d.text(o, "software", c.Software, "midi.software");
  d.text(o, "feedbackPortName", c.FeedbackPortName, "midi.feedbackPortName");
  d.integer(o, "continuousDeck", c.ContinuousDeck, "midi.continuousDeck");
  d.text(o, "queueFile", c.QueueFile, "midi.queueFile");
  d.text(o, "libraryPath", c.LibraryPath, "midi.libraryPath");
  d.text(o, "playlistName", c.PlaylistName, "midi.playlistName");
}

// Parses the file's text over the defaults already in c.
std::optional<util::Error> decode(std::string_view text, const std::string& file, Config& c) {
  auto parsed = util::parseJson(text);
  if (!parsed) return util::Error::wrap("parse " + file, parsed.error(), std::string(kInvalidConfig));
  const Json& root = *parsed;
  // A file holding just null is accepted and leaves every default in place.
  if (root.is_null()) return std::nullopt;
  Decoder d(file);
  if (!root.is_object()) return util::Error("parse " + file + ": the file must hold one JSON object",
                                            std::string(kInvalidConfig));
  d.integer(root, "port", c.Port, "port");
  d.texts(root, "allowedOrigins", c.AllowedOrigins, "allowedOrigins");
  d.text(root, "activeAdapter", c.ActiveAdapter, "activeAdapter");
  d.boolean(root, "startWithComputer", c.StartWithComputer, "startWithComputer");
  d.optBoolean(root, "logPlayback", c.LogPlayback, "logPlayback");
  d.integer(root, "queueWindow", c.QueueWindow, "queueWindow");
  // A section that is absent, null or of the wrong type is skipped whole; the last case also
  // leaves an error behind.
  if (const Json* s = d.section(root, "virtualdj", "virtualdj")) decodeVirtualDJ(d, *s, c.VirtualDJ);
  if (const Json* s = d.section(root, "mixxx", "mixxx")) decodeMixxx(d, *s, c.Mixxx);
  if (const Json* s = d.section(root, "midi", "midi")) decodeMIDI(d, *s, c.MIDI);
  if (const Json* s = d.section(root, "tls", "tls")) d.boolean(*s, "enabled", c.TLS.Enabled, "tls.enabled");
  // On an error c may already be partly overwritten, so the caller must discard it, as Load does.
  return d.error();
}

// Replaces values that would break the program.
void heal(Config& c) {
  // For most numbers here zero stands for unset: a file with "port": 0 ends up with kDefaultPort.
  if (c.Port == 0) c.Port = kDefaultPort;
  // An empty or null list in the file comes back as the default origins, so it cannot be used to
  // allow none.
  if (c.AllowedOrigins.empty()) c.AllowedOrigins = DefaultAllowedOrigins();
  if (c.QueueWindow == 0) c.QueueWindow = kDefaultQueueWindow;
  // This tests whether the optional holds a value, not the value itself, so an explicit false in
  // the file survives.
  if (!c.VirtualDJ.IncludeStreaming) c.VirtualDJ.IncludeStreaming = true;
  if (c.Mixxx.PortName.empty()) c.Mixxx.PortName = kDefaultPortName;
  if (c.Mixxx.DeckCount == 0) c.Mixxx.DeckCount = 2;
  if (c.MIDI.PortName.empty()) c.MIDI.PortName = kDefaultPortName;
  if (c.MIDI.DeckCount == 0) c.MIDI.DeckCount = 2;
  if (c.MIDI.Channel == 0) c.MIDI.Channel = 1;
  // Unlike the deck counts above, negative values are replaced here as well.
  if (c.MIDI.ContinuousDeck < 1) c.MIDI.ContinuousDeck = 1;
  if (c.MIDI.PitchRangePercent == 0) c.MIDI.PitchRangePercent = 8;
}

// Optional members are left out while empty or unset, which keeps "not chosen" distinct from a
// chosen value when the file is read again. The keys must match those the decode functions look
// for.
Json toJson(const Config& c) {
  Json vdj = Json::object();
  vdj["host"] = c.VirtualDJ.Host;
  vdj["port"] = c.VirtualDJ.Port;
  vdj["authToken"] = c.VirtualDJ.AuthToken;
  vdj["pollMs"] = c.VirtualDJ.PollMs;
  if (!c.VirtualDJ.DatabasePaths.empty()) vdj["databasePaths"] = c.VirtualDJ.DatabasePaths;
  // Written even when false, since the test is for presence; leaving false out would turn it into
  // true at the next load.
  if (c.VirtualDJ.IncludeStreaming) vdj["includeStreaming"] = *c.VirtualDJ.IncludeStreaming;

  Json mixxx = Json::object();
  mixxx["portName"] = c.Mixxx.PortName;
  if (!c.Mixxx.PortIn.empty()) mixxx["portIn"] = c.Mixxx.PortIn;
  mixxx["deckCount"] = c.Mixxx.DeckCount;
  if (c.Mixxx.HelloTimeoutMs != 0) mixxx["helloTimeoutMs"] = c.Mixxx.HelloTimeoutMs;
  if (!c.Mixxx.LibraryPath.empty()) mixxx["libraryPath"] = c.Mixxx.LibraryPath;

  Json midi = Json::object();
  midi["portName"] = c.MIDI.PortName;
  midi["deckCount"] = c.MIDI.DeckCount;
  midi["channel"] = c.MIDI.Channel;
  midi["pitchRangePercent"] = c.MIDI.PitchRangePercent;
  if (!c.MIDI.Software.empty()) midi["software"] = c.MIDI.Software;
  if (!c.MIDI.FeedbackPortName.empty()) midi["feedbackPortName"] = c.MIDI.FeedbackPortName;
  if (c.MIDI.ContinuousDeck != 0) midi["continuousDeck"] = c.MIDI.ContinuousDeck;
  if (!c.MIDI.QueueFile.empty()) midi["queueFile"] = c.MIDI.QueueFile;
  if (!c.MIDI.LibraryPath.empty()) midi["libraryPath"] = c.MIDI.LibraryPath;
  if (!c.MIDI.PlaylistName.empty()) midi["playlistName"] = c.MIDI.PlaylistName;

  Json root = Json::object();
  root["port"] = c.Port;
  root["allowedOrigins"] = c.AllowedOrigins;
  root["activeAdapter"] = c.ActiveAdapter;
  root["startWithComputer"] = c.StartWithComputer;
  // Stays out of the file until a choice was made, so an unset switch remains unset after saving
  // and loading.
  if (c.LogPlayback) root["logPlayback"] = *c.LogPlayback;
  root["queueWindow"] = c.QueueWindow;
  root["virtualdj"] = std::move(vdj);
  root["mixxx"] = std::move(mixxx);
  root["midi"] = std::move(midi);
  root["tls"] = Json{{"enabled", c.TLS.Enabled}};
  return root;
}

}  // namespace

util::Error ErrNoConfig() { return util::Error(std::string(kNoConfigText), std::string(kNoConfig)); }

std::vector<std::string> DefaultAllowedOrigins() {
  return {std::string(kDefaultWebAppOrigin), "http://localhost:5060", "http://127.0.0.1:5060",
          "http://localhost:5050", "http://127.0.0.1:5050"};
}

// Surrounding space is trimmed, so " Party " gives "Party", and a blank name falls back to
// kDefaultPortName.
std::string MIDIConfig::Playlist() const {
  std::string_view name = util::trimSpace(PlaylistName);
  if (name.empty()) return std::string(kDefaultPortName);
  return std::string(name);
}

// Creates the folder as well as naming it, so a caller can write there at once. The first level
// that cannot be made ends the call with its path in the error.
util::Result<std::string> Dir() {
  const std::string root = platform::userConfigDir();
  if (root.empty()) return util::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  const std::string vendor = joinPath(root, "Bellwick");
  const std::string dir = joinPath(vendor, "Bridge");
  if (auto ec = platform::makeDirs(vendor, true)) return util::fail("mkdir " + vendor + ": " + ec.message());
  if (auto ec = platform::makeDirs(dir, true)) return util::fail("mkdir " + dir + ": " + ec.message());
  return dir;
}

std::string Encode(const Config& config) {
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; by
  // default dump would throw on them.
  return toJson(config).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

util::Status Config::Save() const {
  // Saves to the folder the record was loaded from, and works out the standard one only if none
  // was set.
  std::string dir = dir_;
  if (dir.empty()) {
    auto found = Dir();
    if (!found) return std::unexpected(found.error());
    dir = *found;
  }
  // The file carries the VirtualDJ auth token, so it has to stay readable by its owner only.
  return util::writeFileAtomic(joinPath(dir, kFileName), Encode(*this), /*ownerOnly=*/true);
}

// There are three outcomes: a healed configuration without error, defaults with the kNoConfig code
// for a missing file, or defaults with another error for one that cannot be read or parsed. The
// folder is set in each case, so a later Save goes back to it.
LoadResult Load(const std::string& folder, const LoadOptions& options) {
  LoadResult out;
  out.config.SetDir(folder);
  const std::string file = joinPath(folder, kFileName);

  // The result must hold something from the start; the loop runs at least once and overwrites it.
  util::Result<std::string> read = util::fail("not read");
  const int attempts = options.attempts < 1 ? 1 : options.attempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    read = util::readFile(file);
    // Only a missing file is worth waiting for; any other failure ends the loop at once. With 3
    // attempts there are at most 3 reads and 2 pauses, as the last attempt leaves before pausing.
    if (read || !read.error().is(util::kNotFound) || attempt == attempts) break;
    // A caller's own sleep function takes the place of the context's. Either returns false when
    // interrupted, and the last read error then stands.
    const bool waited = options.sleep ? options.sleep(options.pause) : options.context.sleepFor(options.pause);
    if (!waited) break;
  }

  if (!read) {
    if (!read.error().is(util::kNotFound)) {
      out.error = read.error();
      return out;
    }
    // The reason is kept inside the configuration too, so it travels on with the defaults after
    // the error itself has been handled.
    out.config.LoadError = read.error().message();
    out.error = util::Error(std::string(kNoConfigText) + " (" + read.error().message() + ")",
                            std::string(kNoConfig));
    return out;
  }

  std::string_view text = *read;
  // Drops a leading UTF-8 byte order mark, three bytes long, so that the parser starts at the JSON
  // itself.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Config parsed;  // the defaults
  // Decoding goes into a separate record, so a file that fails halfway leaves out.config at its
  // defaults.
  if (auto err = decode(text, file, parsed)) {
    out.error = std::move(*err);
    return out;
  }
  // This is a fresh record, so the folder must be set again; otherwise Save would fall back to
  // Dir().
  parsed.SetDir(folder);
  parsed.LoadedFromFile = true;
  // Runs after decoding, so it also catches zeros and empty texts that the file set explicitly.
  heal(parsed);
  out.config = std::move(parsed);
  return out;
}

}  // namespace bridge::config
