/*
 * Converts the settings record to the JSON the page reads, and the JSON the page posts into a
 * typed update. DecodeUpdate passes each expected member through a small reader that fills one
 * field and returns false on a wrong kind of value; the first false ends the chain and the whole
 * update is refused. Only kinds are checked here. Ranges are left to the validate functions in
 * store.cpp, which receive the integers still 64 bits wide.
 */
#include "settings/settings.h"

#include <cmath>
#include <limits>

namespace bridge::settings {
namespace {

// Starts from an explicit array so that an empty list is written as [] and not as null.
util::Json strings(const std::vector<std::string>& v) {
  util::Json j = util::Json::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

void putIf(util::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Both refusals of DecodeUpdate carry the code kUnreadable and differ only in their text.
util::Error unreadable(const std::string& what) { return util::Error(what, std::string(kUnreadable)); }

// Reads one member into out; absent and null leave out alone.
bool readText(const util::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readOptText(const util::Json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Takes whole numbers in either JSON form: 8080 and 8080.0 both give 8080, while 80.5 is refused.
// Values too large for 64 bits are clamped, so a later range check still sees a huge number and
// rejects it.
bool readInt(const util::Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // Converting an unsigned value above INT64_MAX directly would wrap to a negative number:
    // 18446744073709551615 would arrive as -1.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      out = INT64_MAX;
    } else {
      out = it->get<std::int64_t>();
    }
    return true;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Infinity equals its own floor, so the comparison alone would let it through.
    if (!std::isfinite(d) || d != std::floor(d)) return false;
    // Casting a double outside the integer's range is undefined, so the bound sits a little inside
    // the real limit of about 9.223e18. A value such as 9.21e18 is therefore clamped although it
    // would fit.
    if (d >= 9.2e18 || d <= -9.2e18) {
      out = d > 0 ? INT64_MAX : INT64_MIN;
    } else {
      out = static_cast<std::int64_t>(d);
    }
    return true;
  }
  return false;
}

// Integers are accepted too, so 8 reads as 8.0.
bool readReal(const util::Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// Strict about the kind: 0, 1 and "true" are refused. An absent member leaves out unset, which
// lets Store::Apply tell "not sent" from false.
bool readBool(const util::Json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

// Members written through putIf disappear when empty, while plain assignments such as midiError
// appear even when empty, so a reader of this JSON has to handle both.
util::Json ToJson(const Settings& s) {
  util::Json j = util::Json::object();
  j["activeAdapter"] = s.ActiveAdapter;
  j["adapters"] = strings(s.Adapters);
  j["virtualdjHost"] = s.VirtualDJHost;
  j["virtualdjPort"] = s.VirtualDJPort;
  j["virtualdjPollMs"] = s.VirtualDJPollMs;
  // The record has no member for the token's text; the page learns only whether one is set.
  j["virtualdjHasToken"] = s.VirtualDJHasToken;
  putIf(j, "virtualdjPortSource", s.VirtualDJPortSource);
  putIf(j, "virtualdjTokenSource", s.VirtualDJTokenSource);
  putIf(j, "virtualdjPluginPath", s.VirtualDJPluginPath);
  j["virtualdjPluginFound"] = s.VirtualDJPluginFound;
  j["mixxxPortName"] = s.MixxxPortName;
  j["mixxxDeckCount"] = s.MixxxDeckCount;
  j["midiPortName"] = s.MIDIPortName;
  j["midiDeckCount"] = s.MIDIDeckCount;
  j["midiChannel"] = s.MIDIChannel;
  j["midiPitchRangePercent"] = util::jsonReal(s.MIDIPitchRangePercent);
  j["midiSoftware"] = s.MIDISoftware;
  putIf(j, "midiLibraryPath", s.MIDILibraryPath);
  if (s.MIDILibraryTracks != 0) j["midiLibraryTracks"] = s.MIDILibraryTracks;
  putIf(j, "midiLibraryError", s.MIDILibraryError);
  putIf(j, "midiPlaylistName", s.MIDIPlaylistName);
  j["midiPlaylistFound"] = s.MIDIPlaylistFound;
  if (!s.MIDIPlaylists.empty()) {
    util::Json lists = util::Json::array();
    for (const auto& p : s.MIDIPlaylists) lists.push_back(util::Json{{"name", p.Name}, {"tracks", p.Tracks}});
    j["midiPlaylists"] = std::move(lists);
  }
  // A listing that worked but found no ports gives [], which keeps it distinct from the null of a
  // failed one.
  j["midiOutputs"] = s.MIDIOutputs ? strings(*s.MIDIOutputs) : util::Json(nullptr);
  j["midiInputs"] = s.MIDIInputs ? strings(*s.MIDIInputs) : util::Json(nullptr);
  j["midiError"] = s.MIDIError;
  j["mixxxMappingInstalled"] = s.MixxxMappingInstalled;
  j["mixxxMappingDir"] = s.MixxxMappingDir;
  j["readiness"] = readiness::ToJson(s.Readiness);
  j["tlsEnabled"] = s.TLSEnabled;
  j["caTrusted"] = s.CATrusted;
  j["canTrustCA"] = s.CanTrustCA;
  j["appLocation"] = s.AppLocation;
  putIf(j, "appAdvice", s.AppAdvice);
  putIf(j, "appPath", s.AppPath);
  j["logPlayback"] = s.LogPlayback;
  j["startWithComputer"] = s.StartWithComputer;
  j["autoStartSupported"] = s.AutoStartSupported;
  putIf(j, "autoStartBlocked", s.AutoStartBlocked);
  return j;
}

util::Result<SettingsUpdate> DecodeUpdate(const util::Json& j) {
  if (!j.is_object()) return std::unexpected(unreadable("the settings are not a JSON object"));
  SettingsUpdate u;
  // The && chain stops at the first wrong kind, leaving u partly filled; the check below then
  // drops u as a whole.
  const bool ok = readText(j, "activeAdapter", u.ActiveAdapter) && readText(j, "virtualdjHost", u.VirtualDJHost) &&
                  readInt(j, "virtualdjPort", u.VirtualDJPort) && readInt(j, "virtualdjPollMs", u.VirtualDJPollMs) &&
                  readText(j, "virtualdjToken", u.VirtualDJToken) &&
                  readText(j, "mixxxPortName", u.MixxxPortName) && readInt(j, "mixxxDeckCount", u.MixxxDeckCount) &&
                  readText(j, "midiPortName", u.MIDIPortName) && readInt(j, "midiDeckCount", u.MIDIDeckCount) &&
                  readInt(j, "midiChannel", u.MIDIChannel) &&
                  readReal(j, "midiPitchRangePercent", u.MIDIPitchRangePercent) &&
                  readOptText(j, "midiSoftware", u.MIDISoftware) &&
                  readOptText(j, "midiLibraryPath", u.MIDILibraryPath) &&
                  readOptText(j, "midiPlaylistName", u.MIDIPlaylistName) && readBool(j, "tlsEnabled", u.TLSEnabled) &&
                  readBool(j, "logPlayback", u.LogPlayback) && readBool(j, "startWithComputer", u.StartWithComputer);
  if (!ok) return std::unexpected(unreadable("a setting has the wrong kind of value"));
  return u;
}

}  // namespace bridge::settings
