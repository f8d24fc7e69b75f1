// The pairing store: PINs, attempts and expiry on a hand-moved clock, tokens and
// their hashes, revocation, and pairings.json across reopening and damage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/fs.h"
#include "server/pairing.h"
#include "util/atomic_file.h"
#include "util/bytes.h"
#include "util/json.h"

namespace bridge::server {
namespace {

namespace fs = std::filesystem;

// Owns one folder on disk for as long as the object lives. Every copy would hold the same path and
// delete the folder when destroyed, so keep it as a single member and don't pass it by value.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bridge-pairing-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place and creates the folder, so it needs a
    // writable buffer, not a string literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed cleanup there instead of throwing
    // filesystem_error out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Collects the log lines the store writes.
struct Logged : log::Writer {
  std::vector<std::string> lines;
  void write(std::string_view line) override { lines.emplace_back(line); }
};

// The logger and the test share one writer, so a test can read the lines while the store is still
// running.
struct Capture {
  std::shared_ptr<Logged> out = std::make_shared<Logged>();
  // Refers into *out, so out must stay declared above it: members are initialised in declaration
  // order.
  std::vector<std::string>& lines = out->lines;
  log::Logger log() { return log::Logger(out, nullptr, log::Level::Debug, nullptr); }
};

// GoogleTest builds a new fixture for each TEST_F, so no clock reading or pairings.json carries
// over between tests. The clock is shared with the store, so advancing it here moves the store's
// time too.
class PairingTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  TempDir dir;
};

TEST(Pin, SixDigitsWithLeadingZeros) {
  EXPECT_EQ(pinFromBytes(42), "000042");
  EXPECT_EQ(pinFromBytes(0), "000000");
  EXPECT_EQ(pinFromBytes(999'999), "999999");
  EXPECT_EQ(pinFromBytes(1'000'000), "000000");
  // The value is reduced modulo 1,000,000: 4,294,967,295 leaves 967,295, just as 1,000,000 above
  // wraps to 000000.
  EXPECT_EQ(pinFromBytes(0xFFFFFFFFu), "967295");
}

TEST_F(PairingTest, GeneratedValuesHaveTheirForms) {
  PairingStore store("", clock);
  const auto begun = store.BeginPair("Venue", "https://app.example.com");
  EXPECT_EQ(begun.pairId.size(), 32u);
  EXPECT_EQ(begun.pin.size(), 6u);
  EXPECT_EQ(begun.expiresIn, 120);
  auto done = store.Confirm(begun.pairId, begun.pin);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->token.size(), 64u);
  EXPECT_EQ(done->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(done->pairing.ID.size(), 32u);
  // The hash is taken over the 64 hex characters of the token as text, not over the 32 bytes they
  // spell.
  EXPECT_EQ(done->pairing.TokenHash, util::sha256Hex(done->token));
  EXPECT_EQ(done->pairing.Name, "Venue");
  EXPECT_EQ(done->pairing.Origin, "https://app.example.com");
  EXPECT_EQ(done->pairing.Status, "ACTIVE");
  // Exact equality holds because the clock has not been advanced since the store was made.
  EXPECT_EQ(done->pairing.CreatedAt, clock->now());
  EXPECT_FALSE(store.Confirm(begun.pairId, begun.pin));  // a request is confirmed once
}

TEST_F(PairingTest, FiveWrongPinsEndTheRequest) {
  PairingStore store("", clock);
  const auto begun = store.BeginPair("", "");
  // The PIN is random, so a fixed wrong guess could happen to be right; the second choice covers a
  // drawn 000000.
  const std::string wrong = begun.pin == "000000" ? "000001" : "000000";
  for (int i = 1; i <= 4; ++i) {
    auto r = store.Confirm(begun.pairId, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "incorrect PIN") << i;
    EXPECT_TRUE(r.error().is(kIncorrectPin));
  }
  auto fifth = store.Confirm(begun.pairId, wrong);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message(), "too many PIN attempts");
  // The right PIN now gets the same answer as an expired request, because the fifth failure
  // removed the request and did not merely lock it.
  auto after = store.Confirm(begun.pairId, begun.pin);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "pair request not found or expired");
  EXPECT_TRUE(store.PendingList().empty());
}

TEST_F(PairingTest, PinsOfOtherLengthsNeverMatch) {
  PairingStore store("", clock);
  const auto begun = store.BeginPair("", "");
  // One digit too many, one too few, and none. The first two share a prefix with the real PIN, so
  // a comparison that stops at the shorter length would fail here. Three misses stay below the
  // limit of five, which is why the right PIN still works afterwards.
  for (const std::string& pin : {begun.pin + "0", begun.pin.substr(0, 5), std::string()}) {
    auto r = store.Confirm(begun.pairId, pin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "incorrect PIN");
  }
  EXPECT_TRUE(store.Confirm(begun.pairId, begun.pin));
}

TEST_F(PairingTest, RequestsExpireAfter120Seconds) {
  PairingStore store("", clock);
  const auto a = store.BeginPair("a", "");
  clock->advance(std::chrono::seconds(120));
  ASSERT_EQ(store.PendingList().size(), 1u);  // at 120 s it has not yet passed
  EXPECT_EQ(store.PendingList()[0].expiresIn, 0);
  clock->advance(std::chrono::seconds(1));
  auto r = store.Confirm(a.pairId, a.pin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pair request not found or expired");
  EXPECT_TRUE(store.PendingList().empty());
  EXPECT_FALSE(store.NewestPending());
}

TEST_F(PairingTest, PendingListLatestExpiryFirst) {
  PairingStore store("", clock);
  const auto first = store.BeginPair("first", "o1");
  // The first request now ends at 120 s and the next two at 130.5 s, counted from the start. The
  // half second gives the remaining time a fraction to round.
  clock->advance(std::chrono::milliseconds(10'500));
  const auto second = store.BeginPair("second", "o2");
  const auto third = store.BeginPair("third", "o3");  // same expiry as second, opened after it
  auto list = store.PendingList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].pairId, second.pairId);
  EXPECT_EQ(list[1].pairId, third.pairId);
  EXPECT_EQ(list[2].pairId, first.pairId);
  EXPECT_EQ(list[0].expiresIn, 120);
  EXPECT_EQ(list[2].expiresIn, 109);  // 109.5 s left, rounded down
  EXPECT_EQ(list[0].pin, second.pin);
  EXPECT_EQ(list[0].name, "second");
  EXPECT_EQ(list[0].origin, "o2");
  // Two random PINs may coincide, so each is joined with its pairId before comparing.
  EXPECT_NE(first.pin + first.pairId, second.pin + second.pairId);
  auto newest = store.NewestPending();
  ASSERT_TRUE(newest);
  // On equal expiry the earlier opened request wins, matching the head of the list, even though
  // the third was begun last.
  EXPECT_EQ(newest->pairId, second.pairId);
  EXPECT_EQ(newest->pin, second.pin);
}

TEST_F(PairingTest, AuthenticateAndRevoke) {
  PairingStore store("", clock);
  auto a = store.Confirm(store.BeginPair("a", "").pairId, "");  // wrong PIN: no pairing
  EXPECT_FALSE(a);
  auto begunA = store.BeginPair("a", "");
  auto pa = store.Confirm(begunA.pairId, begunA.pin);
  auto begunB = store.BeginPair("b", "");
  auto pb = store.Confirm(begunB.pairId, begunB.pin);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(store.ActiveCount(), 2);

  // Moves time past the moment of pairing, so LastSeenAt can match the clock only if Authenticate
  // updated it.
  clock->advance(std::chrono::seconds(30));
  auto seen = store.Authenticate(pa->token);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ID, pa->pairing.ID);
  EXPECT_EQ(seen->LastSeenAt, clock->now());
  EXPECT_FALSE(store.Authenticate(""));
  EXPECT_FALSE(store.Authenticate(pa->token + "0"));
  // Presenting the stored hash fails, so the contents of pairings.json cannot stand in for a
  // token.
  EXPECT_FALSE(store.Authenticate(pa->pairing.TokenHash));

  EXPECT_TRUE(store.RevokeByToken(pa->token));
  EXPECT_FALSE(store.Authenticate(pa->token));
  EXPECT_TRUE(store.RevokeByToken(pa->token));  // revoked pairings are still found
  EXPECT_TRUE(store.Revoke(pa->pairing.ID));
  EXPECT_FALSE(store.Revoke("no-such-id"));
  EXPECT_FALSE(store.RevokeByToken("no-such-token"));
  EXPECT_EQ(store.ActiveCount(), 1);
  // The count covers only pairings that were still active: b is ended here, a already was, and a
  // second call finds none.
  EXPECT_EQ(store.RevokeAll(), 1);
  EXPECT_EQ(store.RevokeAll(), 0);
  EXPECT_FALSE(store.Authenticate(pb->token));
  auto list = store.List();
  // Revoking changes the status and keeps the entry, so both pairings remain listed.
  ASSERT_EQ(list.size(), 2u);
  for (const auto& v : list) EXPECT_EQ(v.status, "REVOKED");
}

TEST_F(PairingTest, PairingsSurviveReopeningOwnerOnly) {
  std::string token;
  Pairing revoked;
  {
    PairingStore store(dir.path(), clock);
    auto b1 = store.BeginPair("kept", "https://app.example.com");
    auto p1 = store.Confirm(b1.pairId, b1.pin);
    auto b2 = store.BeginPair("revoked", "http://localhost:5050");
    auto p2 = store.Confirm(b2.pairId, b2.pin);
    ASSERT_TRUE(p1 && p2);
    token = p1->token;
    store.Revoke(p2->pairing.ID);
    // Copied out because p2 ends with the block; the ID and creation time are compared after
    // reopening.
    revoked = p2->pairing;
    store.BeginPair("lost at exit", "");
  }
  EXPECT_EQ(platform::fileMode(dir.file("pairings.json")) & 0777, 0600u);
  const auto text = util::readFile(dir.file("pairings.json"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(token), std::string::npos);  // only the hash is stored
  EXPECT_NE(text->find("\n  {\n    \"id\": "), std::string::npos);  // two-space indentation

  PairingStore again(dir.path(), clock);
  // Only confirmed pairings are saved, so the request left open above is gone.
  EXPECT_TRUE(again.PendingList().empty());
  EXPECT_TRUE(again.Authenticate(token));
  auto list = again.List();
  ASSERT_EQ(list.size(), 2u);
  const auto it = std::find_if(list.begin(), list.end(), [&](const PairingView& v) { return v.id == revoked.ID; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->status, "REVOKED");
  EXPECT_EQ(it->name, "revoked");
  EXPECT_EQ(it->origin, "http://localhost:5050");
  EXPECT_EQ(it->createdAt, revoked.CreatedAt);
}

TEST_F(PairingTest, DamagedFileKeptAsBad) {
  // In order: cut off mid-object, an object where an array is expected, elements that aren't
  // objects, an unreadable time, and an entry without an id. One bad entry rejects the whole file.
  const std::string damaged[] = {"[{\"id\": \"x\", \"status\": \"ACTIVE\"", "{\"id\": \"x\"}", "[1, 2]",
                                 "[{\"id\": \"x\", \"createdAt\": \"yesterday\"}]", "[{\"name\": \"no id\"}]"};
  for (const auto& text : damaged) {
    ASSERT_TRUE(util::writeFileAtomic(dir.file("pairings.json"), text));
    Capture logged;
    PairingStore store(dir.path(), clock, logged.log());
    EXPECT_TRUE(store.List().empty()) << text;
    EXPECT_FALSE(fs::exists(dir.file("pairings.json"))) << text;
    auto kept = util::readFile(dir.file("pairings.json.bad"));
    ASSERT_TRUE(kept) << text;
    // The .bad file from the previous round is still there, so from the second round on this also
    // shows that a newer damaged file replaces it.
    EXPECT_EQ(*kept, text);
    ASSERT_EQ(logged.lines.size(), 1u);
    EXPECT_NE(logged.lines[0].find(R"("level":"ERROR","msg":"pairings_unreadable")"), std::string::npos)
        << logged.lines[0];

    // The next save writes a fresh file and leaves the kept one alone.
    auto b = store.BeginPair("", "");
    ASSERT_TRUE(store.Confirm(b.pairId, b.pin));
    EXPECT_EQ(*util::readFile(dir.file("pairings.json.bad")), text);
    // A second store reads the file from disk, proving that Confirm has already saved while the
    // first store is still open.
    EXPECT_EQ(PairingStore(dir.path(), clock).List().size(), 1u);
    fs::remove(dir.file("pairings.json"));
  }
}

TEST_F(PairingTest, MissingFileMeansNoPairingsSilently) {
  Capture logged;
  PairingStore store(dir.path(), clock, logged.log());
  EXPECT_TRUE(store.List().empty());
  EXPECT_TRUE(logged.lines.empty());
  EXPECT_FALSE(fs::exists(dir.file("pairings.json.bad")));
}

TEST_F(PairingTest, UnwritableFolderKeepsPairingsInMemory) {
  Capture logged;
  // Neither folder level exists, so the save fails, yet Confirm still succeeds.
  PairingStore store(dir.file("missing/folder"), clock, logged.log());
  auto b = store.BeginPair("", "");
  auto p = store.Confirm(b.pairId, b.pin);
  ASSERT_TRUE(p);
  EXPECT_TRUE(store.Authenticate(p->token));
  // Exactly one line: opening with no file logs nothing, and Authenticate adds no second warning.
  ASSERT_EQ(logged.lines.size(), 1u);
  EXPECT_NE(logged.lines[0].find(R"("level":"WARN","msg":"pairings_save_failed")"), std::string::npos);
}

TEST(PairingTime, LocalTimeWithItsOffset) {
  const char* old = std::getenv("TZ");
  // Copied at once, since setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "BWT-2", 1);
  ::tzset();
  // POSIX TZ offsets count westward, so BWT-2 is two hours ahead of UTC: 22:13:20 on the 14th
  // becomes 00:13:20 on the 15th.
  const auto t = util::Time::fromUnix(1'700'000'000, 500'000'000);
  const std::string text = formatLocalRFC3339(t);
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const std::string utc = formatLocalRFC3339(t);
  // The zone belongs to the whole process, so it is restored before any check runs. An unset TZ is
  // unset again, not left as an empty string, which is a different setting.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(text, "2023-11-15T00:13:20.5+02:00");
  EXPECT_EQ(utc, "2023-11-14T22:13:20.5Z");
  auto back = util::parseRFC3339(text);
  ASSERT_TRUE(back);
  // Parsing applies the offset and the half second, so the local text leads back to the same
  // instant.
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace bridge::server
