// libFuzzer target for the VirtualDJ database reader: arbitrary bytes as the
// text of a database.xml, through parseDatabaseText and, when the document is
// accepted, discoverFields over its tracks.
//
// A database file is read in slices of whole songs (falling back to one tree when
// a slice cannot stand alone), while a document in memory is read as one tree: the
// target also writes the input to a file and checks that parseDatabaseRich and
// parseDatabase of the file agree with parseDatabaseText, on the input and, for
// one input in VDJ_FUZZ_LARGE_EVERY (default 8; these are slow), on a larger
// document made by repeating the input's songs, so that it is cut into several
// slices. A disagreement aborts.
//
// The reader looks beside relative song paths for ".cdg" files, so an input may
// list the folder that a relative path names; nothing is ever written there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "adapters/virtualdj/library.h"

namespace {

namespace vdj = bridge::adapters::virtualdj;

std::string gDir;
std::string gFile;
std::size_t gLargeEvery = 8;

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Touches every byte the reader hands out so that the sanitizers see it.
std::uint64_t digest(std::string_view s, std::uint64_t h) {
  h = h * 31 + s.size();
  for (unsigned char c : s) h = h * 31 + c;
  return h;
}

[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "reading the file and reading the document disagree: %s\n", what);
  std::abort();
}

// The message without the name of its source ("virtualdj library: NAME: ...").
std::string_view afterSource(std::string_view message, std::string_view source) {
  constexpr std::string_view kPrefix = "virtualdj library: ";
  if (!message.starts_with(kPrefix) || !message.substr(kPrefix.size()).starts_with(source)) {
    disagree("an error message without its source");
  }
  return message.substr(kPrefix.size() + source.size());
}

// The input with the part from its first "<Song" to the end of its last song
// repeated until the document is larger than two slices; empty when it has no song.
std::string amplified(std::string_view in) {
  const auto first = in.find("<Song");
  if (first == std::string_view::npos) return {};
  std::size_t end = in.rfind("</Song>");
  if (end != std::string_view::npos && end > first) {
    end += 7;
  } else {
    end = in.rfind("/>");
    if (end == std::string_view::npos || end < first) return {};
    end += 2;
  }
  const std::string_view songs = in.substr(first, end - first);
  std::string out(in.substr(0, first));
  while (out.size() < (72u << 10)) out += songs;
  out += in.substr(end);
  return out;
}

// Reads doc from memory and from a file; the in-memory result, after checking that
// the three readings agree.
bridge::util::Result<vdj::ParsedDatabase> readBothWays(const std::string& doc) {
  writeFile(gFile, doc);
  auto whole = vdj::parseDatabaseText(doc);
  const auto fromFile = vdj::parseDatabaseRich(gFile);
  const auto cached = vdj::parseDatabase(gFile);
  if (whole.has_value() != fromFile.has_value() || whole.has_value() != cached.has_value()) {
    disagree("one accepts what another refuses");
  }
  if (!whole) {
    const auto want = afterSource(whole.error().message(), "document");
    if (afterSource(fromFile.error().message(), gFile) != want || afterSource(cached.error().message(), gFile) != want) {
      disagree("different errors");
    }
    return whole;
  }
  if (fromFile->skippedForeign != whole->skippedForeign || cached->skippedForeign != whole->skippedForeign ||
      fromFile->tracks.size() != whole->tracks.size() || cached->tracks.size() != whole->tracks.size()) {
    disagree("different numbers of songs");
  }
  for (std::size_t i = 0; i < whole->tracks.size(); ++i) {
    const auto& w = whole->tracks[i];
    const auto& c = cached->tracks[i];
    if (!(fromFile->tracks[i] == w) || c.FilePath != w.FilePath || c.Title != w.Title || c.Artist != w.Artist ||
        c.DurationSec != w.DurationSec || c.BPM != w.BPM) {
      disagree("different tracks");
    }
  }
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/vdj-library-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  gDir = tmpl;
  gFile = gDir + "/database.xml";
  if (const char* every = std::getenv("VDJ_FUZZ_LARGE_EVERY"); every != nullptr && std::atoi(every) > 0) {
    gLargeEvery = static_cast<std::size_t>(std::atoi(every));
  }
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto parsed = readBothWays(input);
  if (size % gLargeEvery == 0) {
    if (const std::string large = amplified(input); !large.empty()) (void)readBothWays(large);
  }
  volatile std::uint64_t sink = 0;
  if (!parsed) {
    sink = sink + digest(parsed.error().message(), 1);
    return 0;
  }
  std::uint64_t h = static_cast<std::uint64_t>(parsed->skippedForeign);
  for (const auto& t : parsed->tracks) {
    h = digest(t.FilePath, h);
    h = digest(t.Title, h);
    h = digest(t.Artist, h);
    h = digest(t.Kind, h);
    h = h * 31 + static_cast<std::uint64_t>(t.DurationSec) + static_cast<std::uint64_t>(t.BPM * 10);
    for (const auto& [k, v] : t.Fields) h = digest(v, digest(k, h));
  }
  for (const auto& f : vdj::discoverFields(parsed->tracks)) {
    h = digest(f.Label, digest(f.Key, h)) + static_cast<std::uint64_t>(f.Filled);
  }
  sink = sink + h;
  return 0;
}
