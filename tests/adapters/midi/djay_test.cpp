// The midi adapter with djay's library: databases written with the sqlite3 library
// (as djay keeps them, with TSAF blobs) in temporary folders; search, verification,
// the library list and the settings page's status with or without a port; what
// djay started, learned from its load history while connected; the library
// following the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "adapters/midi/adapter.h"
#include "cable_fixture.h"
#include "midi_standin/djay_db.h"
#include "midi_standin/standin.h"
#include "util/bytes.h"

namespace bridge::adapters::midi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using midistandin::DjayLoad;
using midistandin::DjayPlaylist;
using midistandin::DjayTrack;

const util::Context ctx;

// Row order and the repeated title both matter to the tests. Two rows share the title Paper Moon
// but differ in artist, path and length, so a title alone can't identify a track. The second row
// is the one the browsing test lands on. The last row has no file path, only a streaming address.
const std::vector<DjayTrack> kTracks = {
    {"U-LANTERN", "Lantern Creek", "The Marlowes", "C:\\Music\\Lantern Creek.mp3", "", 212.4, 122},
    {"U-PAPER", "Paper Moon", "Brandt Holt", "C:\\Music\\Paper Moon.mp3", "", 241, 96},
    {"U-PAPER2", "Paper Moon", "Ada Reyes", "C:\\Music\\Other\\Paper Moon.mp3", "", 180, 0},
    {"U-STREAM", "Night Ferry", "Lumen", "", "spotify:track:abc", 305, 0},
};

// Waits for a condition with a generous limit, so that a fault fails the test
// instead of hanging it.
template <class F>
bool eventually(F f) {
  // The steady clock keeps the limit unaffected by changes to the system time. The condition is
  // tested before the deadline, so it runs at least once.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Collects what an adapter emits. Events can arrive while the test thread is polling, so both
// sides take the mutex. The listener captures this object by pointer, so it has to outlive the
// adapter subscribed to it; as a fixture member it outlives adapters local to a test body.
class Events {
 public:
  core::Listener func() {
    return [this](const core::Event& e) {
      util::MutexLock lock(mu_);
      events_.push_back(e);
    };
  }
  // Returns copies in order of arrival, so a test can index and inspect them without holding the
  // lock while more events come in.
  std::vector<core::Event> of(std::string_view type) {
    util::MutexLock lock(mu_);
    std::vector<core::Event> out;
    for (const auto& e : events_) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }

 private:
  util::Mutex mu_;
  std::vector<core::Event> events_ GUARDED_BY(mu_);
};

class Djay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bridge-djay-" + util::randomHex(6));
    fs::create_directories(dir_);
    // Only the path is set here. No database exists until a test creates one, which lets a test
    // choose when, or whether, the library appears.
    db = (dir_ / "MediaLibrary.db").string();
  }
  // Runs after the test body's locals are destroyed, so the adapter is already gone when its
  // database is deleted.
  void TearDown() override { fs::remove_all(dir_); }

  // Builds an adapter that is subscribed but not connected. An empty libraryPath selects the
  // fixture's database, so this helper can't produce a configuration with an empty path.
  std::unique_ptr<Adapter> make(std::string software = "djay", std::string libraryPath = {}) {
    config::MIDIConfig cfg;
    cfg.PortName = "Bellwick";
    cfg.Software = std::move(software);
    cfg.LibraryPath = libraryPath.empty() ? db : libraryPath;
    auto a = std::make_unique<Adapter>(cfg);
    a->Subscribe(events.func());
    return a;
  }

  fs::path dir_;
  std::string db;
  Events events;
};

TEST_F(Djay, TheLibraryWorksWithoutAPort) {
  // The first playlist's name differs from "Bellwick" in case and surrounding spaces. It must
  // still be found below, while the summary keeps the name exactly as stored.
  ASSERT_TRUE(midistandin::CreateDjayLibrary(
                  db, kTracks,
                  {DjayPlaylist{"P1", " bellwick ", {"U-PAPER", "U-LANTERN"}}, DjayPlaylist{"P2", "Warm-up", {}}})
                  .has_value());
  auto a = make();
  ASSERT_FALSE(a->Capabilities(ctx)->Connected);

  // The query asks for 240 seconds and the wanted row has 241, so the length need not match
  // exactly. The other Paper Moon must be returned too, with a lower score.
  auto results = a->SearchTracks(ctx, core::TrackSearchQuery{"Paper Moon", "Brandt Holt", 240, "", 0, 0});
  ASSERT_TRUE(results.has_value());
  ASSERT_GE(results->size(), 2u);
  const core::TrackSearchResult& best = (*results)[0];
  EXPECT_EQ(best.Track.FilePath, "C:\\Music\\Paper Moon.mp3");
  EXPECT_EQ(best.Track.DurationSec, 241);
  EXPECT_EQ(best.Mapping.Adapter, "midi");
  EXPECT_EQ(best.Mapping.SoftwareTrackID, "U-PAPER");
  EXPECT_GT(best.Score, (*results)[1].Score);
  auto searched = events.of("TRACK_SEARCH_RESULTS");
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].Message, "Paper Moon");
  EXPECT_EQ(searched[0].Data.at("count"), core::DataValue(static_cast<std::int64_t>(results->size())));

  core::TrackMapping m;
  // The padded ID must still match U-LANTERN.
  m.SoftwareTrackID = " U-LANTERN ";
  EXPECT_EQ(a->VerifyMapping(ctx, m).status, "valid");
  // With the ID cleared, the path has to decide. It matches U-PAPER2's row despite lower case and
  // forward slashes.
  m.SoftwareTrackID.clear();
  m.FilePath = "c:/music/other/paper moon.mp3";
  EXPECT_EQ(a->VerifyMapping(ctx, m).status, "valid");
  // A readable library without this path gives "missing"; the next test expects "unverified" when
  // the library can't be read.
  m.FilePath = "C:\\Music\\gone.mp3";
  EXPECT_EQ(a->VerifyMapping(ctx, m).status, "missing");

  auto listing = a->LibraryTracks(ctx);
  ASSERT_TRUE(listing.has_value());
  // The count includes the streaming row that has no file path.
  EXPECT_EQ(listing->tracks.size(), 4u);

  // The capability record answers from what the library last read.
  EXPECT_TRUE(a->Capabilities(ctx)->TrackSearch);
  EXPECT_TRUE(a->Capabilities(ctx)->TrackMetadata);

  const LibraryStatusInfo status = a->LibraryStatus(ctx);
  EXPECT_EQ(status.Path, db);
  EXPECT_EQ(status.Tracks, 4);
  EXPECT_FALSE(status.Err.has_value());

  const PlaylistStatusInfo lists = a->PlaylistStatus(ctx);
  EXPECT_EQ(lists.Name, "Bellwick");
  EXPECT_TRUE(lists.Found);
  EXPECT_EQ(lists.Playlists, (std::vector<PlaylistSummary>{{" bellwick ", 2}, {"Warm-up", 0}}));
}

// The parent folder doesn't exist either. Searching still gives an empty result, and the error
// shows only in the library status.
TEST_F(Djay, AMissingLibraryIsAnErrorForTheSettingsAndNothingElse) {
  auto a = make("djay", (dir_ / "nowhere" / "MediaLibrary.db").string());
  EXPECT_TRUE(a->SearchTracks(ctx, core::TrackSearchQuery{"Paper Moon"})->empty());
  EXPECT_EQ(a->VerifyMapping(ctx, core::TrackMapping{}).status, "unverified");
  EXPECT_FALSE(a->Capabilities(ctx)->TrackSearch);
  const LibraryStatusInfo status = a->LibraryStatus(ctx);
  EXPECT_EQ(status.Tracks, 0);
  EXPECT_TRUE(status.Err.has_value());
  const PlaylistStatusInfo lists = a->PlaylistStatus(ctx);
  EXPECT_EQ(lists.Name, "Bellwick");
  EXPECT_FALSE(lists.Found);
  EXPECT_TRUE(lists.Playlists.empty());

  // The library appears later: the capability record learns of it without a search.
  ASSERT_TRUE(midistandin::CreateDjayLibrary((dir_ / "late.db").string(), kTracks).has_value());
  // Starting from the current configuration changes the library path alone and keeps the other
  // settings.
  config::MIDIConfig cfg = a->Config();
  cfg.LibraryPath = (dir_ / "late.db").string();
  ASSERT_TRUE(a->Reconfigure(cfg).has_value());
  EXPECT_TRUE(eventually([&] { return a->Capabilities(ctx)->TrackSearch; }));
  EXPECT_EQ(a->LibraryStatus(ctx).Path, cfg.LibraryPath);
}

TEST_F(Djay, OnlyDjayHasALibrary) {
  ASSERT_TRUE(midistandin::CreateDjayLibrary(db, kTracks).has_value());
  // The database exists and its path is configured, so the empty answers below come from the
  // software setting and not from a missing file.
  auto a = make("serato");
  EXPECT_EQ(a->TEST_Library(), nullptr);
  EXPECT_TRUE(a->SearchTracks(ctx, core::TrackSearchQuery{"Paper Moon"})->empty());
  // No event is emitted at all, not even one with a count of zero.
  EXPECT_TRUE(events.of("TRACK_SEARCH_RESULTS").empty());
  EXPECT_EQ(a->LibraryStatus(ctx).Path, "");
  EXPECT_EQ(a->PlaylistStatus(ctx).Name, "Bellwick");

  config::MIDIConfig cfg = a->Config();
  cfg.Software = "djay";
  ASSERT_TRUE(a->Reconfigure(cfg).has_value());
  ASSERT_NE(a->TEST_Library(), nullptr);
  EXPECT_FALSE(a->SearchTracks(ctx, core::TrackSearchQuery{"Paper Moon"})->empty());
  cfg.Software = "rekordbox";
  ASSERT_TRUE(a->Reconfigure(cfg).has_value());
  EXPECT_EQ(a->TEST_Library(), nullptr);
}

TEST_F(Djay, WhatDjayStartedWhileConnected) {
  // Declared before the adapter so that the port exists for Connect and is destroyed after the
  // adapter.
  testing::Cables cables({"Bellwick"});
  ASSERT_TRUE(midistandin::CreateDjayLibrary(db, kTracks).has_value());
  // A load djay recorded before the Bridge connected is history, never news.
  ASSERT_TRUE(midistandin::AppendDjayLoad(db, DjayLoad{"", "U-LANTERN", "Lantern Creek", 212.4, 1}).has_value());

  auto a = make();
  ASSERT_TRUE(a->Connect(ctx).has_value());
  EXPECT_TRUE(a->TEST_Watching());
  auto lib = a->TEST_Library();
  // The watch has read the history once: from here on, a new row is a new load.
  ASSERT_TRUE(eventually([&] { return lib->TEST_HistoryReads() > 0; }));
  ASSERT_TRUE(midistandin::AppendDjayLoad(db, DjayLoad{"", "U-PAPER", "Paper Moon", 240.5, 2}).has_value());
  ASSERT_TRUE(eventually([&] { return !events.of("TRACK_STARTED").empty(); }));

  auto started = events.of("TRACK_STARTED");
  ASSERT_EQ(started.size(), 1u);
  const core::Event& e = started[0];
  EXPECT_EQ(e.State, "Playing");
  EXPECT_EQ(e.Message, kDjayStartedMessage);
  // A start learned from the history names no deck, and its confidence is low.
  EXPECT_EQ(e.Deck, "");
  ASSERT_TRUE(e.Track.has_value());
  EXPECT_EQ(e.Track->Title, "Paper Moon");
  EXPECT_EQ(e.Track->DurationSec, 241);  // 240.5 rounded up
  // The title fits two library rows; the path must be the one belonging to U-PAPER.
  EXPECT_EQ(e.Track->FilePath, "C:\\Music\\Paper Moon.mp3");
  ASSERT_TRUE(e.Confidence.has_value());
  EXPECT_EQ(*e.Confidence, (core::Confidence{"low", {"djayLibrary"}}));
  EXPECT_EQ(e.Adapter, "midi");

  // A track the library does not know: no path. Then the watch stops with the port.
  ASSERT_TRUE(midistandin::AppendDjayLoad(db, DjayLoad{"", "U-UNKNOWN", "Stranger", 99.4, 1}).has_value());
  ASSERT_TRUE(eventually([&] { return events.of("TRACK_STARTED").size() == 2; }));
  EXPECT_EQ(events.of("TRACK_STARTED")[1].Track->FilePath, "");
  // 99.4 rounds down to 99, where 240.5 above rounded up to 241.
  EXPECT_EQ(events.of("TRACK_STARTED")[1].Track->DurationSec, 99);

  ASSERT_TRUE(a->Disconnect(ctx).has_value());
  EXPECT_FALSE(a->TEST_Watching());
  // A load while disconnected is history by the time the Bridge connects again.
  ASSERT_TRUE(midistandin::AppendDjayLoad(db, DjayLoad{"", "U-PAPER2", "Paper Moon", 180, 1}).has_value());
  // The counter is already above zero from the first connection, so waiting for more than zero
  // would pass at once. Only a count beyond this value shows that the new connection has read the
  // history, including the U-PAPER2 row.
  const auto reads = lib->TEST_HistoryReads();
  ASSERT_TRUE(a->Connect(ctx).has_value());
  ASSERT_TRUE(eventually([&] { return lib->TEST_HistoryReads() > reads; }));
  ASSERT_TRUE(midistandin::AppendDjayLoad(db, DjayLoad{"", "U-LANTERN", "Lantern Creek", 212.4, 1}).has_value());
  ASSERT_TRUE(eventually([&] { return events.of("TRACK_STARTED").size() >= 3; }));
  auto all = events.of("TRACK_STARTED");
  ASSERT_EQ(all.size(), 3u);
  // Had the U-PAPER2 load been reported, it would take this third place with the title Paper Moon.
  EXPECT_EQ(all[2].Track->Title, "Lantern Creek");
}

TEST_F(Djay, TheSelectedRowLoadsAndDjayRecordsIt) {
  testing::Cables cables({"Bellwick"});
  midistandin::Options so;
  so.cable = "Bellwick";  // djay answers on the port its mapping is bound to
  so.software = "djay";
  so.lights = midistandin::Lights::LED;
  so.decks = 2;
  so.library = kTracks;
  so.djayDB = db;
  so.speed = 0;
  auto standin = midistandin::Standin::Start(so);
  ASSERT_TRUE(standin.has_value()) << standin.error().message();

  config::MIDIConfig cfg;
  cfg.PortName = "Bellwick";
  // The same cable carries key presses out and lights back. The fixture's make() sets no feedback
  // port, so the adapter is configured by hand here.
  cfg.FeedbackPortName = "Bellwick";
  cfg.Software = "djay";
  cfg.LibraryPath = db;
  Adapter a(cfg);
  a.Subscribe(events.func());
  ASSERT_TRUE(a.Connect(ctx).has_value());
  auto fb = a.TEST_Feedback();
  ASSERT_NE(fb, nullptr);
  // Wait for the first history read before loading anything; otherwise the load could be taken for
  // old history and never be announced.
  ASSERT_TRUE(eventually([&] { return a.TEST_Library()->TEST_HistoryReads() > 0; }));

  // Down, down, up: the second row; then load it onto deck 1 and wait for its load light.
  auto w = fb->ExpectLoad(1);
  // The waiter is registered before any key is pressed, so a light that returns before wait() is
  // called is kept and not lost.
  ASSERT_TRUE(w.ok);
  // From row index 0 the presses go to 1, 2 and back to 1, which is Brandt Holt's Paper Moon.
  ASSERT_TRUE(a.BrowseDown().has_value());
  ASSERT_TRUE(a.BrowseDown().has_value());
  ASSERT_TRUE(a.BrowseUp().has_value());
  ASSERT_TRUE(a.LoadSelected(1).has_value());
  EXPECT_TRUE(w.wait(util::Context().withTimeout(20s)));
  // Frees deck 1's registration; until then another ExpectLoad(1) would be refused.
  w.cancel();
  EXPECT_NE((*standin)->StateJSON().find("\"title\":\"Paper Moon\""), std::string::npos) << (*standin)->StateJSON();

  // The load light and the history row are separate signals, so the event needs its own wait.
  ASSERT_TRUE(eventually([&] { return !events.of("TRACK_STARTED").empty(); }));
  const auto started = events.of("TRACK_STARTED");
  EXPECT_EQ(started[0].Track->FilePath, "C:\\Music\\Paper Moon.mp3");
  EXPECT_EQ(started[0].Track->DurationSec, 241);
}

}  // namespace
}  // namespace bridge::adapters::midi
