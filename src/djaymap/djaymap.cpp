/*
 * Writes a MIDI mapping for djay as an XML property list and installs it in the user's mapping
 * folder. controlsOf turns a Config into a list of controls, and Generate renders them as text in
 * memory, passing string values through escapeText. InstallIn fills in defaults, writes the result
 * to a temporary file and only then puts it in place of the mapping itself. InstalledIn looks for
 * that mapping under the same path, which is why both build the name with FileName.
 */
#include "djaymap/djaymap.h"

#include <filesystem>
#include <system_error>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "util/bytes.h"
#include "util/unicode.h"

namespace bridge::djaymap {
namespace {

namespace fs = std::filesystem;

// System error texts written the way the rest of the messages are: lower case first.
std::string errText(const std::error_code& ec) {
  std::string m = ec.message();
  // Two capitals at the start are taken for an abbreviation and kept: "Access is denied" becomes
  // "access is denied", while "IO error" stays.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

util::Error wrapped(const std::string& prefix, const std::error_code& ec) {
  return util::Error::wrap(prefix, util::Error(errText(ec)));
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or
// (-1, 1) for a byte that does not begin a valid sequence.
std::pair<long, std::size_t> decodeUTF8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  long cp = 0;
  // The smallest code point that needs n bytes. It serves to refuse overlong forms such as C0 80,
  // which would otherwise decode to 0.
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end counts as one bad byte, so the caller goes on at the next byte
  // and not past the end.
  if (i + n > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Also refuses surrogates and numbers above the last Unicode code point, which are not valid in
  // UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// The characters XML 1.0 permits. The others may not appear even as character references, so
// escapeText has to replace them.
bool allowedInXML(long cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The key is not escaped, so it must be plain text without markup characters.
void keyLine(std::string& out, std::string_view indent, std::string_view key) {
  out.append(indent).append("<key>").append(key).append("</key>\n");
}

void intLine(std::string& out, std::string_view indent, int v) {
  out.append(indent).append("<integer>").append(std::to_string(v)).append("</integer>\n");
}

void stringLine(std::string& out, std::string_view indent, std::string_view text) {
  out.append(indent).append("<string>").append(escapeText(text)).append("</string>\n");
}

// One control's dict.
void writeControl(std::string& out, const control& c, int channel) {
  constexpr std::string_view in = "\t    ";
  constexpr std::string_view in2 = "\t\t";
  out.append("\t<dict>\n");
  keyLine(out, in, "keyPath");
  stringLine(out, in, c.keyPath);
  keyLine(out, in, "midiChannel");
  intLine(out, in, channel);
  keyLine(out, in, "midiData");
  intLine(out, in, c.midiData);
  keyLine(out, in, "midiMessageType");
  intLine(out, in, c.messageType);
  // flipped is written only along with a controlType; without one the flag has no effect on the
  // file.
  if (!c.controlType.empty()) {
    keyLine(out, in, "controlType");
    stringLine(out, in, c.controlType);
    if (c.flipped) {
      keyLine(out, in, "flipped");
      out.append(in).append("<true/>\n");
    }
  }
  // The output has its own data number and message type but shares the channel of the control.
  if (c.output) {
    keyLine(out, in, "output");
    out.append(in).append("<dict>\n");
    keyLine(out, in2, "midiChannel");
    intLine(out, in2, channel);
    keyLine(out, in2, "midiData");
    intLine(out, in2, c.output->midiData);
    keyLine(out, in2, "midiMessageType");
    intLine(out, in2, c.output->messageType);
    out.append(in).append("</dict>\n");
  }
  out.append("\t</dict>\n");
}

}  // namespace

// ---- Controls --------------------------------------------------------------------------------

int deckCountOf(int deckCount) {
  // Zero or less stands for "not set" and gives two decks; a count above kMaxDecks is cut down to
  // it.
  if (deckCount <= 0) return 2;
  return deckCount > kMaxDecks ? kMaxDecks : deckCount;
}

// Numbers follow from the deck: deck 1 gets 16, 18 and 20 with output 100, deck 2 gets 32, 34 and
// 21 with output 101. At deck 5 playPause would reach 80 and speed 24, which libraryDown and
// libraryRotary use with the same message types, so more than four decks would need new numbers.
std::vector<control> controlsFor(int deck, bool feedbackOutputs) {
  const std::string turntable = "turntable" + std::to_string(deck);
  control play{turntable + ".playPause", 16 * deck, 1, "", false, std::nullopt};
  if (feedbackOutputs) play.output = outputSpec{99 + deck, 1};
  return {
      play,
      control{turntable + ".gotoBeginningAndPause", 16 * deck + 2, 1, "", false, std::nullopt},
      control{turntable + ".speed", 19 + deck, 3, "", false, std::nullopt},
  };
}

// deckCount is used as given, so it must have gone through deckCountOf. For deck 1, load has
// number 82, and with feedback on, loadingSuccess has 120 with output 110.
std::vector<control> libraryControls(int deckCount, bool feedbackOutputs) {
  std::vector<control> out = {
      control{"musicLibrary.libraryRotary", 24, 3, "rotary", true, std::nullopt},
      control{"musicLibrary.libraryDown", 80, 1, "", false, std::nullopt},
      control{"musicLibrary.libraryUp", 81, 1, "", false, std::nullopt},
  };
  for (int d = 1; d <= deckCount; ++d) {
    out.push_back(control{"musicLibrary.load" + std::to_string(d), 81 + d, 1, "", false, std::nullopt});
    if (feedbackOutputs) {
      out.push_back(control{"turntable" + std::to_string(d) + ".song.loadingSuccess", 119 + d, 1, "", false,
                            outputSpec{109 + d, 1}});
    }
  }
  return out;
}

// Lists the controls deck by deck and then the library ones, which is also their order in the
// file. The deck count is settled here, so Generate also works with a Config that was not
// normalized.
std::vector<control> controlsOf(const Config& cfg) {
  const int decks = deckCountOf(cfg.DeckCount);
  std::vector<control> out;
  for (int d = 1; d <= decks; ++d) {
    for (auto& c : controlsFor(d, cfg.FeedbackOutputs)) out.push_back(std::move(c));
  }
  if (cfg.LibraryControls) {
    for (auto& c : libraryControls(decks, cfg.FeedbackOutputs)) out.push_back(std::move(c));
  }
  return out;
}

// ---- The file --------------------------------------------------------------------------------

std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, n] = decodeUTF8(text, i);
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      // Written as a reference because an XML parser turns a raw carriage return into a line feed.
      case '\r': out += "&#xD;"; break;
      default:
        // A byte that does not decode has a length of 1, so each such byte becomes its own
        // replacement character. A valid but forbidden code point is replaced as a whole.
        if (cp < 0 || !allowedInXML(cp)) {
          out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  return out;
}

util::Result<std::string> Generate(const Config& cfg) {
  // The setting counts channels from 1 and the file from 0, so 10 is written as 9. A number
  // outside 1 to 16 falls back to the first channel, 0 in the file.
  const int channel = cfg.Channel >= 1 && cfg.Channel <= 16 ? cfg.Channel - 1 : 0;
  constexpr std::string_view in = "    ";
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  keyLine(out, in, "controls");
  out.append(in).append("<array>\n");
  for (const control& c : controlsOf(cfg)) writeControl(out, c, channel);
  out.append(in).append("</array>\n");
  keyLine(out, in, "editor");
  stringLine(out, in, "Bellwick Bridge-" + (cfg.Version.empty() ? std::string("dev") : cfg.Version));
  keyLine(out, in, "endpointName");
  stringLine(out, in, cfg.EndpointName.empty() ? std::string(kDefaultEndpoint) : cfg.EndpointName);
  keyLine(out, in, "schemeVersion");
  intLine(out, in, 1);
  keyLine(out, in, "version");
  intLine(out, in, 0);
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

// Trims the name, puts "_" for refused characters and adds the suffix: "A/B: C" becomes "A_B_ C"
// before it. Different names can meet in one file, as "A/B" and "A:B" do.
std::string FileName(std::string_view name) {
  std::string out(util::trimSpace(name));
  if (out.empty()) out = kDefaultEndpoint;
  for (char& c : out) {
    // Unsigned, because where char is signed the bytes of non-ASCII letters would be negative,
    // pass as control characters and turn into "_".
    const auto u = static_cast<unsigned char>(c);
    // Characters Windows refuses in file names, and control characters.
    if (u < 0x20 || u == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' ||
        c == '<' || c == '>' || c == '|') {
      c = '_';
    }
  }
  return out + std::string(kFileSuffix);
}

// Only builds the path; whether the folder exists is not checked, and InstallIn creates it when
// needed.
util::Result<std::string> UserMappingDirIn(const std::string& home) {
  if (home.empty()) {
    return std::unexpected(util::Error::wrap("djaymap: cannot locate the home directory",
                                             util::Error("the home folder is not set"), std::string(kErrNoHome)));
  }
  return platform::utf8Path(platform::fsPath(home) / "Music" / "djay" / "MIDI Mappings");
}

util::Result<std::string> UserMappingDir() { return UserMappingDirIn(platform::homeDir()); }

// Uses the same fallbacks as Generate and FileName, so the file's name and its contents agree on
// the endpoint.
Config normalizedForInstall(Config cfg) {
  if (cfg.EndpointName.empty()) cfg.EndpointName = kDefaultEndpoint;
  cfg.DeckCount = deckCountOf(cfg.DeckCount);
  if (cfg.Channel < 1 || cfg.Channel > 16) cfg.Channel = 1;
  if (cfg.Version.empty()) cfg.Version = "dev";
  return cfg;
}

util::Result<std::string> InstallIn(const std::string& dir, const Config& given) {
  const Config cfg = normalizedForInstall(given);
  auto content = Generate(cfg);
  if (!content) return std::unexpected(content.error());
  std::error_code ec = platform::makeDirs(dir, /*ownerOnly=*/false);
  // Something other than a folder in the way is refused here, not at the write.
  if (!ec && !fs::is_directory(platform::fsPath(dir), ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(wrapped("djaymap: cannot create " + dir, ec));
  // Placed in the target's own folder, so that replacing does not have to cross volumes. The
  // random part keeps two installs at once from sharing a temporary file.
  const std::string tmp = platform::joinPath(dir, ".bellwick-" + util::randomHex(8) + ".tmp");
  const std::string final = platform::joinPath(dir, FileName(cfg.EndpointName));
  if (auto wec = platform::writeNewFile(tmp, *content, /*ownerOnly=*/false)) {
    // The removal has its own error code and its outcome is ignored, so that the write error is
    // the one reported.
    std::error_code rm;
    fs::remove(platform::fsPath(tmp), rm);
    return std::unexpected(wrapped("djaymap: cannot write to " + dir, wec));
  }
  // The first step that touches an existing mapping; if anything before it fails, the old file
  // stays as it was.
  if (auto rec = platform::replaceFile(tmp, final)) {
    std::error_code rm;
    fs::remove(platform::fsPath(tmp), rm);
    return std::unexpected(wrapped("djaymap: cannot replace " + final, rec));
  }
  return final;
}

util::Result<std::string> Install(const Config& cfg) {
  auto dir = UserMappingDir();
  if (!dir) return std::unexpected(dir.error());
  return InstallIn(*dir, cfg);
}

// The path is filled in even when no file is there, so a caller can show where it would be. An
// error during the lookup counts as not installed.
MappingFile InstalledIn(const std::string& dir, std::string_view name) {
  if (dir.empty()) return {};
  const std::string path = platform::joinPath(dir, FileName(name));
  std::error_code ec;
  return MappingFile{fs::exists(platform::fsPath(path), ec) && !ec, path};
}

MappingFile Installed(std::string_view name) {
  auto dir = UserMappingDir();
  // With no home folder the answer is an empty MappingFile and not an error, unlike in Install,
  // which passes the error on.
  if (!dir) return {};
  return InstalledIn(*dir, name);
}

}  // namespace bridge::djaymap
