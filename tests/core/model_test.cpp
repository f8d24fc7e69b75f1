// The JSON form of the playback records: exact texts, round trips and reading.
#include <gtest/gtest.h>

// Records are built with designated initializers naming only the members that
// matter; GCC 12 warns about every member left to its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "core/json.h"
#include "core/model.h"

namespace bridge::core {
namespace {

// Shared instant for the mapping, event and side list samples. The half second is deliberate: it
// makes the written text carry a fraction, and 500'000'000 nanoseconds must come out as ".5" with
// no trailing zeros.
const Time kNoon = Time::fromUnix(1'714'564'800, 500'000'000);  // 2024-05-01T12:00:00.5Z

// Gives a non-default value to each member that the "full mapping" text lists, so nothing is
// omitted on writing and a member lost on the way back shows up as an inequality.
TrackMapping fullMapping() {
  TrackMapping m;
  m.VenueSongID = "song-1";
  m.Adapter = "mock";
  m.AdapterVersion = "0.1.0";
  m.SoftwareTrackID = "42";
  m.FilePath = "C:\\Music\\a.mp3";
  m.Title = "Lantern Creek";
  m.Artist = "The Tin Pilots";
  m.DurationSec = 215;
  m.FileHash = "abc123";
  m.LastVerified = kNoon;
  m.Status = "valid";
  return m;
}

// Filled by position, so the order of members in Track matters here. Swapping two neighbouring
// text members in the struct would still compile, but "full track" in ExactTexts would then fail.
Track fullTrack() { return Track{"Lantern Creek", "The Tin Pilots", 215, "C:\\Music\\a.mp3", "abc123", 124.5}; }

// ---- Exact texts --------------------------------------------------------------------------

TEST(RecordJson, ExactTexts) {
  // Mapping and the manual flag are left at their defaults on purpose. The expected text has no
  // mapping at all but still has "manual":false, which shows that an unset optional is dropped
  // while this flag is always written.
  DeckSnapshot fullDeck;
  fullDeck.ID = "A";
  fullDeck.State = "Audible";
  // The zero duration, empty path, empty hash and zero tempo must vanish from the nested object,
  // leaving just {"title":"T","artist":"Ar"}.
  fullDeck.Track = Track{"T", "Ar", 0, "", "", 0};
  fullDeck.PlayPositionSec = 12.25;
  fullDeck.DurationSec = 215;
  fullDeck.ChannelVolume = 1;
  fullDeck.OnAir = true;
  fullDeck.Crossfader = -0.5;
  fullDeck.Confidence = Confidence{"high", {"playing", "onAir"}};
  fullDeck.VenuePlaylistItemID = "item-1";
  fullDeck.External = true;

  // Playable stays false, and the queue text still shows "playable":false next to the stop reason.
  // The song ID and mapping are unset and therefore absent.
  QueueItem stop;
  stop.VenuePlaylistItemID = "i2";
  stop.StopReason = "BREAK";

  // Texts are encoded while the table is built and compared afterwards. In the raw JSON row, valid
  // text is inserted in compact form and the unparsable "[1," becomes null. In the deck order row,
  // the members before "decks" are equal in both states, so the offset found in the empty state
  // also fits the filled one. The 22 characters taken from there are exactly
  // "decks":{"A":{"id":"A", with A first although B was inserted first.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"result with only a status", encode(makeResult(status::kOK)), R"({"status":"ok"})"},
      {"full result in member order",
       encode(CommandResult{"c1", "blocked", "NO_SAFE_DECK", "No deck is safe.", "B"}),
       R"({"commandId":"c1","status":"blocked","reason":"NO_SAFE_DECK","message":"No deck is safe.","deck":"B"})"},
      {"empty deck keeps its mixer members and confidence", encode(DeckSnapshot{}),
       R"({"id":"","state":"","channelVolume":0,"muted":false,"onAir":false,"crossfader":0,"manual":false,"confidence":{"level":""}})"},
      {"filled deck", encode(fullDeck),
       R"({"id":"A","state":"Audible","track":{"title":"T","artist":"Ar"},"playPositionSec":12.25,"durationSec":215,)"
       R"("channelVolume":1,"muted":false,"onAir":true,"crossfader":-0.5,"manual":false,)"
       R"("confidence":{"level":"high","evidence":["playing","onAir"]},"venuePlaylistItemId":"item-1","external":true})"},
      {"unverified mapping carries the zero time", encode(TrackMapping{}),
       R"({"venueSongId":"","adapter":"","adapterVersion":"","title":"","artist":"","lastVerified":"0001-01-01T00:00:00Z","status":""})"},
      {"full mapping", encode(fullMapping()),
       R"({"venueSongId":"song-1","adapter":"mock","adapterVersion":"0.1.0","softwareTrackId":"42",)"
       R"("filePath":"C:\\Music\\a.mp3","title":"Lantern Creek","artist":"The Tin Pilots","durationSec":215,)"
       R"("fileHash":"abc123","lastVerified":"2024-05-01T12:00:00.5Z","status":"valid"})"},
      {"full track", encode(fullTrack()),
       R"({"title":"Lantern Creek","artist":"The Tin Pilots","durationSec":215,"filePath":"C:\\Music\\a.mp3","fileHash":"abc123","bpm":124.5})"},
      {"event never stamped", encode(Event{.Type = "HEARTBEAT"}),
       R"({"type":"HEARTBEAT","ts":"0001-01-01T00:00:00Z"})"},
      {"event with ts", encode(Event{.Type = "HEARTBEAT", .TS = kNoon, .BridgeVersion = "0.5.25", .Message = "connected"}),
       R"({"type":"HEARTBEAT","ts":"2024-05-01T12:00:00.5Z","bridgeVersion":"0.5.25","message":"connected"})"},
      {"event data in ascending key order, raw JSON inserted",
       encode(Event{.Type = "TRACK_ENDED",
                    .TS = kNoon,
                    .Data = {{"thresholdSec", 10.0},
                             {"automix", false},
                             {"remainingSec", 2.5},
                             {"count", std::int64_t{3}},
                             {"decks", RawJson{R"([ "1", {"z":1,"a":null} ])"}},
                             {"broken", RawJson{"[1,"}},
                             {"note", std::string("a<b")},
                             {"none", nullptr}}}),
       R"({"type":"TRACK_ENDED","ts":"2024-05-01T12:00:00.5Z","data":{"automix":false,"broken":null,"count":3,)"
       R"("decks":["1",{"z":1,"a":null}],"none":null,"note":"a\u003cb","remainingSec":2.5,"thresholdSec":10}})"},
      {"HTML characters escaped", encode(makeResult("error", "", "Tom & Jerry <live> \xE2\x80\xA8 ok")),
       R"({"status":"error","message":"Tom \u0026 Jerry \u003clive\u003e \u2028 ok"})"},
      {"empty state keeps decks and continuous", encode(PlaybackState{}),
       R"({"adapter":"","connected":false,"capabilities":{"adapter":"","adapterVersion":"","connected":false,)"
       R"("software":{"name":""},"trackSearch":false,"exactTrackLoad":false,"playCommand":false,"pauseCommand":false,)"
       R"("autoLoadNext":false,"continuousQueue":false,"nativeQueue":false,"deckState":false,"trackMetadata":false,)"
       R"("mixerState":false,"onAirDetection":false,"manualTrackDetection":false,"speedControl":false,"keyLock":false,)"
       R"("cuePoint":false,"pushEvents":false},"decks":{},"continuous":{"mode":"off"},"autoLoad":false,"automix":false})"},
      {"capabilities with range and poll interval",
       encode(Capabilities{.Adapter = "virtualdj", .SpeedRangePercent = 8, .PollIntervalMs = 200}),
       R"({"adapter":"virtualdj","adapterVersion":"","connected":false,"software":{"name":""},"trackSearch":false,)"
       R"("exactTrackLoad":false,"playCommand":false,"pauseCommand":false,"autoLoadNext":false,"continuousQueue":false,)"
       R"("nativeQueue":false,"deckState":false,"trackMetadata":false,"mixerState":false,"onAirDetection":false,)"
       R"("manualTrackDetection":false,"speedControl":false,"speedRangePercent":8,"keyLock":false,"cuePoint":false,)"
       R"("pushEvents":false,"pollIntervalMs":200})"},
      {"decks keyed in ascending order",
       encode(PlaybackState{.Decks = {{"B", DeckSnapshot{.ID = "B"}}, {"A", DeckSnapshot{.ID = "A"}}}})
           .substr(encode(PlaybackState{}).find("\"decks\""), 22),
       R"("decks":{"A":{"id":"A")"},
      {"queue items", encode(std::vector<QueueItem>{QueueItem{.VenuePlaylistItemID = "i1", .Playable = true}, stop}),
       R"([{"venuePlaylistItemId":"i1","playable":true},{"venuePlaylistItemId":"i2","playable":false,"stopReason":"BREAK"}])"},
      {"library track fields sorted",
       encode(LibraryTrack{.Kind = "audio", .Fields = {{"genre", "Folk"}, {"album", "X"}}, .Streaming = true}),
       R"({"filePath":"","title":"","artist":"","kind":"audio","fields":{"album":"X","genre":"Folk"},"streaming":true})"},
      {"search query omits what is empty", encode(TrackSearchQuery{.Title = "Lantern", .Limit = 5}),
       R"({"title":"Lantern","limit":5})"},
      {"software info", encode(SoftwareInfo{"VirtualDJ", "2024", ""}), R"({"name":"VirtualDJ","version":"2024"})"},
      {"empty side list keeps an empty entry list", encode(SideviewList{.Name = "automix"}),
       R"({"name":"automix","modifiedAt":"0001-01-01T00:00:00Z","entries":[]})"},
      {"side list entry", encode(SideviewEntry{.Index = 0, .FilePath = "C:\\a.mp3", .DurationSec = 200.5}),
       R"({"index":0,"filePath":"C:\\a.mp3","durationSec":200.5})"},
      {"karaoke result", encode(KaraokeRotationResult{.Rows = 2}), R"({"rows":2,"singers":0})"},
      {"karaoke row", encode(KaraokeRow{"C:\\k.cdg", "Ann"}), R"({"filePath":"C:\\k.cdg","singerName":"Ann"})"},
      {"speed command keeps a zero percent", encode(SpeedCommand{"c", "1", 0}),
       R"({"commandId":"c","deck":"1","percent":0})"},
      {"continuous command without window", encode(ContinuousCommand{.CommandID = "c"}), R"({"commandId":"c"})"},
      {"library field", encode(LibraryField{"genre", "Genre", 12}), R"({"key":"genre","label":"Genre","filled":12})"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the results of the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Percent is a real number, but -8.0 must be written as -8 and not -8.0. A reader of the text
// therefore cannot tell a whole real from an integer, which matters for the untyped event data
// below.
TEST(RecordJson, RealsWithoutFractionAreWrittenAsIntegers) {
  EXPECT_EQ(encode(SpeedCommand{"c", "1", -8}), R"({"commandId":"c","deck":"1","percent":-8})");
  EXPECT_EQ(encode(SpeedCommand{"c", "1", 0.1}), R"({"commandId":"c","deck":"1","percent":0.1})");
  // A huge value has no fraction either, yet it keeps the exponent form instead of being spelled
  // out as 301 digits.
  EXPECT_EQ(encode(SpeedCommand{"c", "1", 1e300}), R"({"commandId":"c","deck":"1","percent":1e+300})");
}

// ---- Round trips ----------------------------------------------------------------------------

template <class T>
T sample();

// The primary template is declared but never defined, so a type listed in Records without a
// specialization here fails to link instead of being tested with an empty sample. T appears only
// in the return type, so callers must name it, as in sample<Track>().
template <>
Track sample() { return fullTrack(); }
template <>
TrackMapping sample() { return fullMapping(); }
template <>
LibraryTrack sample() {
  // Positional values: path, title, artist, duration, tempo, kind, fields, streaming. The two map
  // entries are already in ascending key order, the order in which they are written.
  return LibraryTrack{"C:\\a.mp3", "T", "A", 200, 99.5, "karaoke", {{"genre", "Pop"}, {"year", "1999"}}, true};
}
template <>
LibraryField sample() { return LibraryField{"genre", "Genre", 7}; }
template <>
TrackSearchQuery sample() { return TrackSearchQuery{"T", "A", 200, "Al", 128.25, 10}; }
// Reuses the filled track and mapping, so nested records are checked with all their written
// members present.
template <>
TrackSearchResult sample() { return TrackSearchResult{0.75, fullTrack(), fullMapping()}; }
template <>
SoftwareInfo sample() { return SoftwareInfo{"Mixxx", "2.4", "LTS"}; }
template <>
Capabilities sample() {
  // The run of flags follows declaration order and mixes true and false. The 8.5 must stay
  // directly after the speed control flag and the 250 must stay last; inserting a new flag in the
  // struct shifts the values behind it.
  return Capabilities{"midi", "0.1.0", true, {"djay Pro", "5", ""}, true, false, true, true, true, true, false,
                      true, false, true, true, false, true, 8.5, true, false, true, 250};
}
template <>
Confidence sample() { return Confidence{"low", {"sentByBellwick", "midiFeedback"}}; }
template <>
DeckSnapshot sample() {
  // Crossfader is -1 and a later real is -2.5, so a lost sign would be noticed. Both optional
  // records are set here, while ExactTexts covers a deck without a mapping.
  return DeckSnapshot{"2",   "Loaded", fullTrack(), fullMapping(), 1.5, 215.25, 0.75, true, true, -1, true,
                      Confidence{"medium", {"loaded"}}, "item", "song", -2.5, true};
}
template <>
QueueItem sample() { return QueueItem{"item-1", "song-1", fullMapping(), true, "BREAK", "Ann"}; }
template <>
ContinuousState sample() {
  // The second item carries only an ID, so the list mixes an item with a mapping and one without.
  return ContinuousState{"stopAfterCurrent", {sample<QueueItem>(), QueueItem{.VenuePlaylistItemID = "x"}}};
}
template <>
PlaybackState sample() {
  // The map keys repeat the ID inside each deck. Deck B is nearly empty, so a full and a sparse
  // record are read back from the same map.
  return PlaybackState{"mock",
                       true,
                       sample<Capabilities>(),
                       {{"A", sample<DeckSnapshot>()}, {"B", DeckSnapshot{.ID = "B", .State = "Empty"}}},
                       "A",
                       sample<ContinuousState>(),
                       true,
                       true};
}
template <>
Event sample() {
  // Data holds one value of each kind. The real must have a fraction: 210.0 would be written as
  // 210, read back as an integer and compare unequal. The raw JSON must already be compact,
  // because reading stores it without spaces, so "[1, 2]" would come back as "[1,2]".
  return Event{"TRACK_ENDED", kNoon, "virtualdj", "0.1.0", "0.5.25", "1", fullTrack(), "item", "song", "cmd",
               "Ended", Confidence{"high", {"loaded=yes"}}, "near_end", "Played to the end.",
               DataMap{{"automix", true},
                       {"positionSec", 210.5},
                       {"count", std::int64_t{-4}},
                       {"label", std::string("x")},
                       {"nothing", nullptr},
                       {"list", RawJson{R"([1,"a",{"b":true}])"}}}};
}
template <>
CommandResult sample() { return CommandResult{"c", "unknown", "OUTCOME_UNKNOWN", "Not confirmed.", "A"}; }
template <>
LoadTrackCommand sample() { return LoadTrackCommand{"c", fullMapping(), "B", "item", "song"}; }
template <>
DeckCommand sample() { return DeckCommand{"c", "A"}; }
template <>
SpeedCommand sample() { return SpeedCommand{"c", "A", 3.25}; }
template <>
ContinuousCommand sample() { return ContinuousCommand{"c", {sample<QueueItem>()}}; }
// The path is not a file path and must survive as plain text.
template <>
SideviewEntry sample() { return SideviewEntry{3, "netsearch://abc", "T", "A", 200.5, 120.5, "Am"}; }
template <>
SideviewList sample() { return SideviewList{"karaoke", kNoon, {sample<SideviewEntry>()}}; }
template <>
KaraokeRow sample() { return KaraokeRow{"C:\\k.cdg", "Ann & Bo"}; }
template <>
KaraokeRotationResult sample() { return KaraokeRotationResult{4, 3, true, "One singer could not be attached."}; }

// Empty fixture that exists only to carry the type parameter; the test body reads it as TypeParam.
template <class T>
class RoundTrip : public ::testing::Test {};

using Records = ::testing::Types<Track, TrackMapping, LibraryTrack, LibraryField, TrackSearchQuery, TrackSearchResult,
                                 SoftwareInfo, Capabilities, Confidence, DeckSnapshot, QueueItem, ContinuousState,
                                 PlaybackState, Event, CommandResult, LoadTrackCommand, DeckCommand, SpeedCommand,
                                 ContinuousCommand, SideviewEntry, SideviewList, KaraokeRow, KaraokeRotationResult>;
// Must come before the TYPED_TEST that uses the suite. A new record needs both a sample
// specialization and an entry in Records; the specialization alone adds no test.
TYPED_TEST_SUITE(RoundTrip, Records);

// Runs once per type in Records and compares values, not texts. A member name misspelled the same
// way in writing and reading would pass here, and only the exact texts would catch it.
TYPED_TEST(RoundTrip, FilledAndZeroRecordsReadBackEqual) {
  const TypeParam filled = sample<TypeParam>();
  auto back = decode<TypeParam>(encode(filled));
  // ASSERT is needed because the next line dereferences the result, which is undefined when it
  // holds an error.
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, filled) << encode(filled) << "\n" << encode(*back);

  // Most members of a default record may be missing from its text, so this checks that absent
  // members read back as the same defaults the struct starts with.
  auto zero = decode<TypeParam>(encode(TypeParam{}));
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_EQ(*zero, TypeParam{});

  // The default record follows the filled one so that values leaking from one list element into
  // the next would be seen.
  auto list = decode<std::vector<TypeParam>>(encode(std::vector<TypeParam>{filled, TypeParam{}}));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ(*list, (std::vector<TypeParam>{filled, TypeParam{}}));
}

// ---- Reading --------------------------------------------------------------------------------

TEST(RecordJsonRead, UnknownMembersIgnoredAbsentAndNullKeepZero) {
  // Unknown members appear at the top level and inside a list element, the inner one holding
  // nested values that must be skipped whole.
  auto st = decode<ContinuousState>(R"({"window":[{"venuePlaylistItemId":"i","extra":{"deep":[1,2]}}],"future":1})");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The default mode is "off", not an empty text, so an absent member must leave the initial value
  // alone.
  EXPECT_EQ(st->Mode, "off");
  ASSERT_EQ(st->Window.size(), 1u);
  EXPECT_EQ(st->Window[0].VenuePlaylistItemID, "i");
  EXPECT_FALSE(st->Window[0].Mapping.has_value());

  // An explicit null is treated like an absent member for a time, an optional record and a text
  // alike. Comparing the whole event shows that nothing but the type was set.
  auto ev = decode<Event>(R"({"type":"TRACK_LOADED","ts":null,"track":null,"deck":null,"confidence":null})");
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  EXPECT_EQ(*ev, Event{.Type = "TRACK_LOADED"});

  // Reading replaces what the target held before.
  DeckSnapshot d = sample<DeckSnapshot>();
  // Calls fromJson directly because decode returns a fresh value and could not show what happens
  // to old contents. If only the members present were assigned, d would keep its "Loaded" state,
  // track and mapping.
  ASSERT_TRUE(fromJson(Json::parse(R"({"id":"B"})"), d).has_value());
  EXPECT_EQ(d, DeckSnapshot{.ID = "B"});
}

TEST(RecordJsonRead, NumbersTimesAndData) {
  // 200.0 is accepted for an integer because it has no fraction, and 120 is accepted for a real.
  // The limit is the largest 64-bit signed value; a detour through double would round it up by one
  // and out of range.
  auto q = decode<TrackSearchQuery>(R"({"title":"t","durationSec":200.0,"bpm":120,"limit":9223372036854775807})");
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(q->DurationSec, 200);
  EXPECT_EQ(q->BPM, 120.0);
  EXPECT_EQ(q->Limit, INT64_MAX);

  // 14:00 at an offset of +02:00 is 12:00 UTC, so the offset must be applied and the half second
  // kept for this to equal kNoon.
  auto m = decode<TrackMapping>(R"({"lastVerified":"2024-05-01T14:00:00.5+02:00"})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->LastVerified, kNoon);

  auto e = decode<Event>(
      R"({"data":{"n":null,"b":true,"i":-3,"u":18446744073709551615,"f":2.5,"s":"x<","a":[1, 2],"o":{"z":1,"a":"\u003c"}}})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // The kind follows the JSON value: -3 fits a signed 64-bit integer, while 18446744073709551615
  // does not and becomes a real. Arrays and objects are stored as compact text that keeps the
  // inner key order, z before a, and holds "<" unescaped.
  const DataMap want{{"n", nullptr},
                     {"b", true},
                     {"i", std::int64_t{-3}},
                     {"u", 18446744073709551615.0},
                     {"f", 2.5},
                     {"s", std::string("x<")},
                     {"a", RawJson{"[1,2]"}},
                     {"o", RawJson{R"({"z":1,"a":"<"})"}}};
  EXPECT_EQ(e->Data, want);
  // toText gives a text value bare, without quotes or escapes, while the other kinds come out as
  // their JSON text.
  EXPECT_EQ(toText(e->Data.at("s")), "x<");
  EXPECT_EQ(toText(e->Data.at("f")), "2.5");
  EXPECT_EQ(toText(e->Data.at("n")), "null");
  EXPECT_EQ(toText(e->Data.at("o")), R"({"z":1,"a":"<"})");
}

TEST(RecordJsonRead, WrongKindsAreRefusedNamingTheMember) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing. Each hides its
    // record type behind the same signature, so one table can cover five record types.
    util::Status (*read)(std::string_view);
    const char* text;
    const char* want;  // the whole message
  };
  // Drops the decoded value and passes on only the error; the other readers below do the same for
  // their own types.
  auto asResult = [](std::string_view t) -> util::Status {
    auto r = decode<CommandResult>(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto asTrack = [](std::string_view t) -> util::Status {
    auto r = decode<Track>(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto asEvent = [](std::string_view t) -> util::Status {
    auto r = decode<Event>(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto asState = [](std::string_view t) -> util::Status {
    auto r = decode<PlaybackState>(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto asCont = [](std::string_view t) -> util::Status {
    auto r = decode<ContinuousCommand>(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Member names build a path from the outside in: a dot joins nested members and map keys, and a
  // list index goes in brackets, as in "window[1].playable". An error at the top level names no
  // member. For integers, 1.5 is a wrong kind, whereas 9223372036854775808, one above the maximum,
  // and 1e30 are out of range.
  const Case cases[] = {
      {"text given a number", asResult, R"({"status":1})", R"(json: member "status": expected a string, got the number 1)"},
      {"integer given text", asTrack, R"({"durationSec":"12"})",
       R"(json: member "durationSec": expected an integer, got a string)"},
      {"integer given a fraction", asTrack, R"({"durationSec":1.5})",
       R"(json: member "durationSec": expected an integer, got the number 1.5)"},
      {"integer too large", asTrack, R"({"durationSec":9223372036854775808})",
       R"(json: member "durationSec": integer 9223372036854775808 out of range)"},
      {"integer as huge real", asTrack, R"({"durationSec":1e30})",
       R"(json: member "durationSec": integer 1e+30 out of range)"},
      {"real given a boolean", asTrack, R"({"bpm":true})", R"(json: member "bpm": expected a number, got a boolean)"},
      {"time not RFC 3339", asEvent, R"({"ts":"yesterday"})",
       R"(json: member "ts": parsing time "yesterday": not RFC 3339)"},
      {"time given a number", asEvent, R"({"ts":5})",
       R"(json: member "ts": expected an RFC 3339 time string, got the number 5)"},
      {"nested record member", asEvent, R"({"track":{"title":["x"]}})",
       R"(json: member "track.title": expected a string, got an array)"},
      {"optional record given text", asEvent, R"({"confidence":"high"})",
       R"(json: member "confidence": expected an object, got a string)"},
      {"list of text given an object", asEvent, R"({"confidence":{"evidence":{"a":1}}})",
       R"(json: member "confidence.evidence": expected an array, got an object)"},
      {"data given an array", asEvent, R"({"data":[1]})", R"(json: member "data": expected an object, got an array)"},
      {"map member", asState, R"({"decks":{"A":{"muted":"yes"}}})",
       R"(json: member "decks.A.muted": expected a boolean, got a string)"},
      {"list element", asCont, R"({"window":[{},{"playable":"x"}]})",
       R"(json: member "window[1].playable": expected a boolean, got a string)"},
      {"not an object", asResult, R"([1,2])", R"(json: expected an object, got an array)"},
  };
  for (const auto& c : cases) {
    auto st = c.read(c.text);
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(st.has_value()) << c.what;
    EXPECT_EQ(st.error().message(), c.want) << c.what;
  }

  // Text that does not parse fails before any member is read, so the message has another form.
  // Searching backwards from position 0 can match only at the start, which checks the prefix and
  // leaves the rest of the message free.
  auto broken = decode<CommandResult>(R"({"status":)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message().rfind("invalid JSON", 0), 0u) << broken.error().message();

  // Month 13 has the right shape but is out of range, so the time parser itself rejects it.
  auto bad = decode<Event>(R"({"ts":"2024-13-01T00:00:00Z"})");
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(bad.error().cause(), nullptr);  // the time parser's own error is kept
}

TEST(RecordJsonRead, DamagedInputNeverThrows) {
  // Covers empty and cut-off text, bytes that are not UTF-8, a number too large for a double,
  // unclosed nesting, and valid JSON that is not an object.
  const char* texts[] = {"", "nul", "{\"title\":\"\xff\xfe\"}", "[[[[[[[[[[", "{\"a\":1e99999}",
                         "{\"data\":{\"x\":\"\xc3\"}}", "\"just text\"", "123"};
  for (const char* t : texts) {
    // Success or failure is not checked, only that no exception escapes. Whatever does decode is
    // also encoded again, since bad bytes accepted on reading could otherwise cause trouble on
    // writing.
    EXPECT_NO_THROW({
      auto r = decode<Event>(t);
      if (r) (void)encode(*r);
    }) << t;
  }
  // Invalid UTF-8 in a text is replaced when written, never thrown on.
  EXPECT_EQ(encode(makeResult("ok", "", "caf\xe9")), "{\"status\":\"ok\",\"message\":\"caf\xEF\xBF\xBD\"}");
}

TEST(Model, MakeResult) {
  // The command ID stays empty because makeResult takes none; a caller that needs one must set it
  // afterwards. The check also pins the texts behind the two constants.
  EXPECT_EQ(makeResult(status::kBlocked, reason::kNoSafeDeck, "No deck.", "A"),
            (CommandResult{"", "blocked", "NO_SAFE_DECK", "No deck.", "A"}));
}

}  // namespace
}  // namespace bridge::core
