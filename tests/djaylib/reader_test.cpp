// The readers of djay's database (tracks, playlists, load history) against databases
// written by the sqlite3 program with blobs from the project's encoder, in rollback
// and write-ahead-log modes; what they keep and skip; the path and URI helpers; and a
// database written by the Python encoder that the djay stand-in uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "djaylib/fixture.h"
#include "sqlitero/sqlitero.h"

namespace bridge::djaylib {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Track. Inside the unnamed namespace below it would not be found, and a failed comparison
// would print raw bytes instead.
void PrintTo(const Track& t, std::ostream* os) {
  *os << "{" << t.UUID << ", \"" << t.Title << "\", \"" << t.Artist << "\", isrc " << t.ISRC << ", path \"" << t.Path
      << "\", stream \"" << t.StreamURI << "\", " << t.DurationSec << " s, " << t.BPM << " bpm}";
}

namespace {

using namespace testing;  // NOLINT: the fixture helpers
using ::testing::HasSubstr;

// The argument order differs from the field order of Track: isrc comes last here but goes fourth
// into the struct. The defaults let the expected row of a plain local file stop after its
// duration.
Track track(std::string uuid, std::string title, std::string artist, std::string path, double duration, double bpm = 0,
            std::string stream = {}, std::string isrc = {}) {
  return Track{std::move(uuid), std::move(title), std::move(artist), std::move(isrc), std::move(path),
               std::move(stream), duration, bpm};
}

// ---- Paths and URIs ----------------------------------------------------------------------------

TEST(DjayPaths, CandidatesAndTheDefault) {
  TempDir dir;
  // Nothing is created under this path yet, so the table below sees a system on which neither
  // candidate exists.
  const std::string home = dir.file("home");
  const auto candidates = candidatePaths(home);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], home + "/Music/djay/djay Media Library/MediaLibrary.db");
  EXPECT_EQ(candidates[1], home + "/Music/djay/djay Media Library.djayMediaLibrary/MediaLibrary.db");
  // Without a home there is nothing to build on, and an empty list is expected rather than paths
  // that begin at "/Music".
  EXPECT_TRUE(candidatePaths("").empty());

  struct Case {
    std::string name;
    // std::nullopt stands for a variable that is not set. The table expects a variable that is set
    // but empty to give the same result.
    std::optional<std::string> localAppData;
    std::string home;
    std::string dotFolderHome;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"LOCALAPPDATA set, nothing exists: the first", "C:/Users/dj/AppData/Local", home, "", candidates[0]},
      {"LOCALAPPDATA set on a system with dot folders", "/la", home, home, candidates[0]},
      {"no LOCALAPPDATA, no dot folders (Windows)", std::nullopt, home, "", candidates[0]},
      {"no LOCALAPPDATA with dot folders: the stand-in's", std::nullopt, home, "/home/dj",
       "/home/dj/.local/share/djay-standin/MediaLibrary.db"},
      {"empty LOCALAPPDATA counts as unset", "", home, "/home/dj", "/home/dj/.local/share/djay-standin/MediaLibrary.db"},
      {"home unknown", "C:/la", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultPathFrom(c.localAppData, c.home, c.dotFolderHome), c.want);
  }

  // The first that exists wins.
  fs::create_directories(fs::path(candidates[1]).parent_path());
  // The second candidate is created before the first, so at this point an existing file has to
  // beat an earlier but absent one. The content "x" is no database: the choice rests on existence.
  writeFile(candidates[1], "x");
  EXPECT_EQ(DefaultPathFrom("C:/la", home, ""), candidates[1]);
  fs::create_directories(fs::path(candidates[0]).parent_path());
  // Both files exist now, and the order of the list decides between them.
  writeFile(candidates[0], "x");
  EXPECT_EQ(DefaultPathFrom("C:/la", home, ""), candidates[0]);
}

TEST(DjayPaths, FilePathFromURI) {
  struct Case {
    std::string uri;
    std::string want;
  };
  // An empty want means that the URI is refused. For the first row the path
  // "/C:/Music/My%20Song.mp3" is percent-decoded, loses the slash before the drive letter and has
  // its slashes turned round. The host localhost is dropped, while another host becomes the start
  // of a UNC path. Query and fragment are cut off. A malformed or cut escape, a control character
  // (raw or as %00) and a user name before the host each refuse the whole URI.
  const std::vector<Case> cases = {
      {"file:///C:/Music/My%20Song.mp3", R"(C:\Music\My Song.mp3)"},
      {"file:///c:/a%2Fb.mp3", R"(c:\a\b.mp3)"},  // an encoded slash is a slash all the same
      {"FILE:///C:/x.mp3", R"(C:\x.mp3)"},
      {"file://localhost/C:/Music/x.mp3", R"(C:\Music\x.mp3)"},
      {"file:///home/dj/Music/a%C3%A9.flac", "\\home\\dj\\Music\\a\xC3\xA9.flac"},
      {"file:/C:/short.mp3", R"(C:\short.mp3)"},
      {"file:///C:/Music/a.mp3?query#frag", R"(C:\Music\a.mp3)"},
      {"file://server/share/Music/a.mp3", R"(\\server\share\Music\a.mp3)"},
      {"file:///a", R"(\a)"},
      {"file:///", R"(\)"},
      {"file:///ab", R"(\ab)"},  // too short for a drive letter
      {"spotify:track:4uLU6hMCjMI75M1A2tKUQC", ""},
      {"https://example.com/a.mp3", ""},
      {"files:///C:/x.mp3", ""},
      {"file:C:/x.mp3", ""},  // names no path
      {"file://", ""},
      {"file:///C:/bad%zz.mp3", ""},
      {"file:///C:/cut%2", ""},
      {"file:///C:/nul%00.mp3", ""},
      {"file:///C:/tab\there.mp3", ""},
      {"file://user@host/x.mp3", ""},
      {"", ""},
      {":///x", ""},
      {"C:\\Music\\a.mp3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(filePathFromURI(c.uri), c.want);
  }
}

TEST(DjayPaths, KindOfAndNormalizePath) {
  struct Kind {
    std::string path;
    std::string want;
  };
  // The extension is taken from the last path component, with either kind of slash and without
  // regard to case, so a folder called dir.mp4 does not make its files videos. A component with no
  // extension gives "other", while an unknown extension such as .txt and the empty path both count
  // as audio.
  for (const auto& c : std::vector<Kind>{{"", "audio"},
                                         {R"(C:\Music\a.MP4)", "video"},
                                         {R"(C:\v\clip.mkv)", "video"},
                                         {"/v/clip.mpeg", "video"},
                                         {R"(C:\Music\a.mp3)", "audio"},
                                         {R"(C:\Music\a.flac)", "audio"},
                                         {R"(C:\Music\noext)", "other"},
                                         {R"(C:\dir.mp4\noext)", "other"},
                                         {"/dir.avi/noext", "other"},
                                         {R"(C:\Music\a.wmv)", "video"},
                                         {R"(C:\Music\a.txt)", "audio"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kindOf(c.path), c.want);
  }
  // Three changes show in one string: outer blanks and the tab are trimmed, backslashes become
  // slashes, and lower-casing reaches beyond ASCII, from À to à.
  EXPECT_EQ(normalizePath("  C:\\Music\\ÀB.mp3 \t"), "c:/music/àb.mp3");
  EXPECT_EQ(normalizePath(""), "");
}

TEST(DjayPaths, SignatureOfAFileAndItsWriteAheadLog) {
  TempDir dir;
  const std::string db = dir.file("MediaLibrary.db");
  // A file that does not exist has the signature "-". The signature of a database joins two such
  // parts with "+", the main file first and its "-wal" file second.
  EXPECT_EQ(freshness(db), "-");
  EXPECT_EQ(signatureOf(db), "-+-");
  writeFile(db, std::string(1234, 'x'));
  // The time is set after the content, because writing the file would change it again. The
  // expected text is the size in bytes, a slash, and the time in nanoseconds: 1,700,000,000 s
  // gives 1700000000000000000.
  setModTime(db, 1'700'000'000);
  EXPECT_EQ(freshness(db), "1234/1700000000000000000");
  EXPECT_EQ(signatureOf(db), "1234/1700000000000000000+-");
  writeFile(db + "-wal", "abc");
  // The log needs its own part in the signature: in write-ahead-log mode a commit can go to the
  // log and leave the size and time of the main file as they were.
  setModTime(db + "-wal", 1'700'000'001);
  EXPECT_EQ(signatureOf(db), "1234/1700000000000000000+3/1700000001000000000");
  // A folder has no signature of its own.
  EXPECT_EQ(freshness(dir.path()), "-");
}

// ---- Tracks ------------------------------------------------------------------------------------

TEST(DjayLoad, TracksFromLocationsAndAnalysis) {
  TempDir dir;
  const std::string db = dir.file("MediaLibrary.db");
  // The rows go in as one transaction, which spares sqlite a commit per statement. Their order
  // matters, since several expectations below depend on which of two rows comes later.
  std::string script = kSchema + "BEGIN;\n";
  // A local file with no title: named after the file.
  script += insertRow(kLocalLocationsCollection, "u-song",
                      locationBlob("u-song", {"file:///C:/Music/My%20Song.mp3"},
                                   {TitleID{"", "", "Lola Fairweather", "GBXYZ1200001", 200.4}}));
  // The analysis supplies the tempo of 127.96, but its duration of 999 must lose to the 200.4 s of
  // the location.
  script += insertRow(kAnalyzedCollection, "u-song", analysisBlob("u-song", 127.96, 999));
  // A streaming track: its URI kept, no path.
  script += insertRow(kGlobalLocationsCollection, "u-stream",
                      locationBlob("u-stream", {"spotify:track:4uLU6hMCjMI75M1A2tKUQC"},
                                   {TitleID{"", "Streamed Song", "Someone", "", 180}}));
  // Duration from the analysis when the location has none.
  script += insertRow(kLocalLocationsCollection, "u-nodur",
                      locationBlob("u-nodur", {"file:///C:/Music/b.mp3"}, {TitleID{"", "Beta", "", "", std::nullopt}}));
  // These values must not survive: the next row carries the same uuid in its blob, so 91 bpm and
  // 246.5 s are expected. The uuid inside the blob identifies the track, not the key column.
  script += insertRow(kAnalyzedCollection, "u-nodur", analysisBlob("u-nodur", 90, 245.5));
  // An analysis replaced by a later row for the same uuid (another key).
  script += insertRow(kAnalyzedCollection, "u-nodur-2", analysisBlob("u-nodur", 91, 246.5));
  // The first URI and the first title object count; a UNC file.
  script += insertRow(kLocalLocationsCollection, "u-unc",
                      locationBlob("u-unc", {"file://nas/share/Zed.mp3", "file:///C:/other.mp3"},
                                   {TitleID{"", "Zed", "Z", "", 100}, TitleID{"", "Not this", "", "", 1}}));
  // Sorted by bytes: upper case before lower case before accented letters.
  script += insertTrack({"u-alpha", "alpha", "A", "file:///C:/a.mp3", 1});
  // In UTF-8 É starts with the byte 0xC3, which is above the ASCII letters, so this title sorts
  // after "alpha".
  script += insertTrack({"u-eclair", "Éclair", "E", "file:///C:/e.mp3", 2});
  // One uuid in both location collections: one entry, the later row's data.
  script += insertTrack({"u-dup", "Duplicate (local)", "D", "file:///C:/d1.mp3", 3});
  // This row wins because it is inserted later. Both its title and its path replace those of the
  // local row, so the entry is not a mix of the two.
  script += insertRow(kGlobalLocationsCollection, "u-dup",
                      locationBlob("u-dup", {"file:///C:/d2.mp3"}, {TitleID{"", "Duplicate (global)", "D", "", 3}}));
  // A collection name stored as bytes still counts.
  script += "INSERT INTO database2 (collection, key, data) VALUES (CAST('localMediaItemLocations' AS BLOB), 'u-bytes', " +
            sqlBlob(locationBlob("u-bytes", {"file:///C:/bytes.mp3"}, {TitleID{"", "Bytes Collection", "", "", 4}})) +
            ");\n";
  // Skipped without a word: a blob that does not decode, data that is text, no data,
  // no uuid, an unknown collection, no URI at all, a stream without a title.
  script += "INSERT INTO database2 (collection, key, data) VALUES ('localMediaItemLocations', 'bad', X'5453414600');\n";
  // The rows from here to the COMMIT have no entry in the expected list. Comparing the whole list
  // shows that they were skipped, and the successful result shows that one bad row does not fail
  // the load.
  script += "INSERT INTO database2 (collection, key, data) VALUES ('localMediaItemLocations', 'text', 'TSAF');\n";
  script += "INSERT INTO database2 (collection, key, data) VALUES ('localMediaItemLocations', 'null', NULL);\n";
  {
    // Built by hand so that the blob has no uuid field at all. The key column still holds
    // "nouuid", and the reader must not use it as a substitute.
    Object noUUID("ADCMediaItemLocation", {});
    noUUID.Set("sourceURIs", texts({"file:///C:/nouuid.mp3"}));
    script += insertRow(kLocalLocationsCollection, "nouuid", encodeTSAF(noUUID));
  }
  // The blob itself is a complete location; the collection name alone keeps it out.
  script += insertRow("mediaItemTags", "u-other",
                      locationBlob("u-other", {"file:///C:/other.mp3"}, {TitleID{"", "Other", "", "", 1}}));
  // A title is not enough: without a URI there is neither a path nor a stream to play.
  script += insertRow(kLocalLocationsCollection, "u-nouri", locationBlob("u-nouri", {}, {TitleID{"", "No URI", "", "", 1}}));
  // u-song above also lacks a title but can take one from its file name. A stream has no file name
  // to fall back on.
  script += insertRow(kLocalLocationsCollection, "u-untitled-stream",
                      locationBlob("u-untitled-stream", {"spotify:track:x"}, {TitleID{"", "", "A", "", 1}}));
  script += "COMMIT;\n";
  runSqlite(db, script);

  const auto got = Load(db);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<Track> want = {
      track("u-nodur", "Beta", "", R"(C:\Music\b.mp3)", 246.5, 91),
      track("u-bytes", "Bytes Collection", "", R"(C:\bytes.mp3)", 4),
      track("u-dup", "Duplicate (global)", "D", R"(C:\d2.mp3)", 3),
      track("u-song", "My Song", "Lola Fairweather", R"(C:\Music\My Song.mp3)", 200.4, 127.96, "", "GBXYZ1200001"),
      track("u-stream", "Streamed Song", "Someone", "", 180, 0, "spotify:track:4uLU6hMCjMI75M1A2tKUQC"),
      track("u-unc", "Zed", "Z", R"(\\nas\share\Zed.mp3)", 100),
      track("u-alpha", "alpha", "A", R"(C:\a.mp3)", 1),
      track("u-eclair", "Éclair", "E", R"(C:\e.mp3)", 2),
  };
  EXPECT_EQ(*got, want);
  // Index 4 is the stream and index 0 a local file, which shows both sides of Source: the URI for
  // a stream, the path for a file.
  EXPECT_TRUE((*got)[4].Streaming());
  EXPECT_EQ((*got)[4].Source(), "spotify:track:4uLU6hMCjMI75M1A2tKUQC");
  EXPECT_FALSE((*got)[0].Streaming());
  EXPECT_EQ((*got)[0].Source(), R"(C:\Music\b.mp3)");
}

TEST(DjayLoad, RefusesDatabasesThatAreNotADjayLibrary) {
  struct Case {
    std::string name;
    std::string script;  // run by sqlite3; empty: the bytes below are the file
    std::string bytes;
    std::string message;
    std::string code;
  };
  // The third row spells the table "Database2" and still expects the error about columns, so the
  // table name has to match without regard to case. The last row's file is 216 bytes long, more
  // than SQLite's 100-byte header, so it is refused for its wrong magic and not for being short.
  const std::vector<Case> cases = {
      {"no database2", "CREATE TABLE other (x);", "", "sqlite: table not found: database2",
       std::string(sqlitero::kErrTableNotFound)},
      {"no data column", "CREATE TABLE database2 (rowid INTEGER PRIMARY KEY, collection CHAR, key CHAR);", "",
       "djay: database2 has no collection/data columns", std::string(kErrLibrarySchema)},
      {"no collection column", "CREATE TABLE Database2 (rowid INTEGER PRIMARY KEY, key CHAR, data BLOB);", "",
       "djay: database2 has no collection/data columns", std::string(kErrLibrarySchema)},
      {"not a database", "", "SQLite format 2\n" + std::string(200, 'x'), "sqlite: not a SQLite database",
       std::string(sqlitero::kErrNotADatabase)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.file("MediaLibrary.db");
    // An empty script marks the row whose file is written as raw bytes, since sqlite3 could not
    // produce it.
    if (c.script.empty()) {
      writeFile(db, c.bytes);
    } else {
      runSqlite(db, c.script);
    }
    // The three readers must fail alike, with the same message and the same code. The braced list
    // holds its own error objects, so they outlive the temporary results they came from.
    for (const auto& err : {Load(db).error(), LoadPlaylists(db).error(), LoadHistory(db).error()}) {
      EXPECT_EQ(err.message(), c.message);
      EXPECT_TRUE(err.is(c.code)) << err.code();
    }
  }
  TempDir dir;
  // Here the message is checked for the file name and nothing more.
  const auto missing = Load(dir.file("absent.db"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("absent.db"));
}

// ---- Playlists ---------------------------------------------------------------------------------

TEST(DjayLoad, PlaylistsInFirstSeenOrderWithTheirTracks) {
  TempDir dir;
  const std::string db = dir.file("MediaLibrary.db");
  std::string script = kSchema + "BEGIN;\n";
  // A playlist does not name tracks directly: it lists item uuids, and each item row leads to a
  // track uuid. i1 and i3 lead to the same track.
  script += insertRow(kPlaylistItemsCollection, "i1", playlistItemBlob("i1", "t-1"));
  script += insertRow(kPlaylistItemsCollection, "i2", playlistItemBlob("i2", "t-2"));
  script += insertRow(kPlaylistItemsCollection, "i3", playlistItemBlob("i3", "t-1"));
  script += insertRow(kPlaylistItemsCollection, "i-empty", playlistItemBlob("i-empty", ""));
  // The five items resolve to t-2, t-1, t-1. i-gone has no row and i-empty names no track, so both
  // drop out, while the repeated t-1 stays because a playlist may hold a track twice.
  script += insertRow(kPlaylistsCollection, "p-queue", playlistBlob("p-queue", "Bellwick Queue", {"i2", "i-gone", "i1", "i-empty", "i3"}));
  script += insertRow(kPlaylistsCollection, "p-old", playlistBlob("p-old", "Warm-up", {"i1"}));
  // A playlist without the list field is left out of the result, unlike the next one, whose list
  // exists but is empty.
  script += insertRow(kPlaylistsCollection, "p-none", playlistBlob("p-none", "No items list", {}, /*hasItems=*/false));
  script += insertRow(kPlaylistsCollection, "p-empty", playlistBlob("p-empty", "Empty", {}));
  // A later row for p-old (another key) replaces it in place.
  script += insertRow(kPlaylistsCollection, "p-old-2", playlistBlob("p-old", "Warm-up (renamed)", {"i2", "i3"}));
  // An item list whose elements are not all texts keeps the texts.
  {
    // Built by hand because playlistBlob is given item names as texts, and this list needs an
    // integer among them.
    Object mixed("ADCMediaItemPlaylist", {});
    mixed.Set("uuid", text("p-mixed"));
    mixed.Set("name", text("Mixed"));
    mixed.Set("itemUUIDs", Value::List({Value::Integer(3), Value::Text("i2")}));
    script += insertRow(kPlaylistsCollection, "p-mixed", encodeTSAF(mixed));
  }
  script += "COMMIT;\n";
  runSqlite(db, script);

  const auto got = LoadPlaylists(db);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // p-old keeps second place although the row that renamed it was written after p-empty: the first
  // row fixes the position and the last one the content.
  const std::vector<Playlist> want = {
      {"p-queue", "Bellwick Queue", {"t-2", "t-1", "t-1"}},
      {"p-old", "Warm-up (renamed)", {"t-2", "t-1"}},
      {"p-empty", "Empty", {}},
      {"p-mixed", "Mixed", {"t-2"}},
  };
  EXPECT_EQ(*got, want);
}

// ---- History -----------------------------------------------------------------------------------

TEST(DjayLoad, HistoryOldestFirstWithItsFields) {
  TempDir dir;
  const std::string db = dir.file("MediaLibrary.db");
  std::string script = kSchema + "BEGIN;\n";
  // Start times count seconds from the start of 2001 in UTC. The latest load is inserted first, so
  // a reader that kept row order would fail.
  script += insertHistory({.id = "h-late", .trackUUID = "t-2", .title = "Second", .duration = 201.5,
                           .deck = Value::Integer(2), .startTime = 700'000'000.25, .source = "spotify"});
  // A missing deck is expected back as -1. The start time of 0 is a real value and must give the
  // epoch itself.
  script += insertHistory({.id = "h-epoch", .trackUUID = "t-1", .title = "First", .duration = 180,
                           .deck = std::nullopt, .startTime = 0, .source = ""});
  // A real deck number is cut to its whole part, so 3.9 gives 3. A missing start time is read as
  // the epoch, which makes this row tie with h-epoch.
  script += insertHistory({.id = "h-nostart", .trackUUID = "t-3", .title = "No start", .deck = Value::Real(3.9),
                           .startTime = std::nullopt});
  // The deck is a text here, and a text is not converted even if it looks like a number, so -1 is
  // expected.
  script += insertHistory({.id = "h-mid", .trackUUID = "t-4", .title = "Middle", .deck = Value::Text("1"),
                           .startTime = 600'000'000});
  // Without a titleID object the row is not a load.
  {
    // titleID is present but has the wrong kind. The count of four below shows that the row is
    // dropped.
    Object noTitle("ADCHistorySessionItem", {});
    noTitle.Set("uuid", text("h-notitle"));
    noTitle.Set("titleID", text("not an object"));
    script += insertRow(kHistoryCollection, "h-notitle", encodeTSAF(noTitle));
  }
  script += "COMMIT;\n";
  runSqlite(db, script);

  const auto got = LoadHistory(db);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  // This is the Unix time of the epoch that the blobs count from; the next line confirms the
  // constant by formatting it.
  const util::Time epoch = util::Time::fromUnix(978307200);
  EXPECT_EQ(util::formatRFC3339(epoch), "2001-01-01T00:00:00Z");
  // Ties (two at the epoch) keep row order.
  EXPECT_EQ((*got)[0], (LoadEvent{"h-epoch", "t-1", "First", 180, -1, epoch, ""}));
  EXPECT_EQ((*got)[1], (LoadEvent{"h-nostart", "t-3", "No start", 200, 3, epoch, "localFile"}));
  EXPECT_EQ((*got)[2], (LoadEvent{"h-mid", "t-4", "Middle", 200, -1, util::Time::fromUnix(978307200 + 600'000'000),
                                  "localFile"}));
  // The quarter second must survive the conversion: 700,000,000.25 s becomes whole seconds plus
  // 250,000,000 ns.
  EXPECT_EQ((*got)[3], (LoadEvent{"h-late", "t-2", "Second", 201.5, 2,
                                  util::Time::fromUnix(978307200 + 700'000'000, 250'000'000), "spotify"}));
}

TEST(DjayLoad, ReadsCommitsStillInTheWriteAheadLog) {
  TempDir dir;
  const std::string db = dir.file("MediaLibrary.db");
  runSqlite(db, kSchema + insertTrack({"u-1", "Checkpointed", "A", "file:///C:/1.mp3", 100}) +
                    insertHistory({.id = "h-1", .trackUUID = "u-1", .title = "Checkpointed", .startTime = 10}));
  // The log adds one track and deletes the other, whose row is still in the main file. A reader
  // that ignored the log would report "Checkpointed" and miss the new one.
  writeInWal(db, insertTrack({"u-2", "Only in the log", "B", "file:///C:/2.mp3", 100}) +
                     insertHistory({.id = "h-2", .trackUUID = "u-2", .title = "Only in the log", .startTime = 20}) +
                     "DELETE FROM database2 WHERE key = 'u-1';\n");
  // Guards the premise of the test: had the log already been moved into the main file, the checks
  // below would pass without showing anything.
  ASSERT_GT(fs::file_size(db + "-wal"), 0u);

  const auto tracks = Load(db);
  ASSERT_TRUE(tracks.has_value()) << tracks.error().message();
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ(tracks->front().Title, "Only in the log");
  const auto history = LoadHistory(db);
  ASSERT_TRUE(history.has_value()) << history.error().message();
  // The DELETE matched the key u-1, so the history row h-1 stays. With start times 10 and 20, h-2
  // comes last.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->back().ID, "h-2");
}

// ---- The Python encoder the djay stand-in uses -------------------------------------------------

TEST(DjayLoad, ADatabaseWrittenByThePythonEncoder) {
  TempDir dir;
  const std::string db = dir.file("MediaLibrary.db");
  // The single quotes keep paths with spaces whole for the shell. Both output streams go to a file
  // beside the database, which the assertion prints if the script fails.
  const std::string cmd = std::string("python3 '") + DJAY_TSAF_PY + "' selftest '" + db + "' >'" + db +
                          ".out' 2>&1";
  const int rc = std::system(cmd.c_str());
  // std::system returns a wait status here and not the exit code, so the normal exit has to be
  // confirmed before WEXITSTATUS means anything.
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << readFile(db + ".out");

  const auto tracks = Load(db);
  ASSERT_TRUE(tracks.has_value()) << tracks.error().message();
  // The order is by title (Harbour, My, Streamed), which differs from the order of the uuids.
  const std::vector<Track> want = {
      track("py-2", "Harbour Lights", "Lola Fairweather", R"(C:\Music\Harbour Lights.mp3)", 241.06, 124.5),
      track("py-1", "My Song", "Crème Brûlée", R"(C:\Music\My Song.mp3)", 200, 0),
      track("py-3", "Streamed", "Someone", "", 180.5, 0, "spotify:track:abc"),
  };
  EXPECT_EQ(*tracks, want);
  const auto lists = LoadPlaylists(db);
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  // The playlist keeps its own order, py-2 before py-1, and uses the same track uuids that Load
  // returned.
  EXPECT_EQ(*lists, (std::vector<Playlist>{{"pl-1", "Bellwick Queue", {"py-2", "py-1"}}}));
  const auto history = LoadHistory(db);
  ASSERT_TRUE(history.has_value()) << history.error().message();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->front(), (LoadEvent{"hist-1", "py-1", "My Song", 200, 1,
                                         util::Time::fromUnix(978307200 + 750'000'000), "localFile"}));
  EXPECT_EQ(history->back().ID, "hist-2");
  EXPECT_EQ(history->back().Deck, 2);
}

}  // namespace
}  // namespace bridge::djaylib
