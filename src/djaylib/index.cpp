// The in-memory track list and its queries: search, verification, the listing.
#include <algorithm>
#include <climits>
#include <cmath>

#include "djaylib/djaylib.h"
#include "textmatch/textmatch.h"
#include "util/unicode.h"

namespace bridge::djaylib {
namespace {

// Slack for inclusive comparisons of decimal values held in binary.
constexpr double kSlack = 1e-9;

// An empty needle is found in every string, so both callers test that the query part is non-empty
// before they ask.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The score of one track against the normalised query title qt and artist qa; tt and
// ta are the track's normalised title and artist.
double scoreOf(std::string_view qt, std::string_view qa, double queryDurationSec, std::string_view tt,
               std::string_view ta, double trackDurationSec) {
  // The parts add up to 6 at most: 3 for the title, 2 for the artist, 1 for the duration. An exact
  // title, a partial artist and a duration 4 s off give 3 + 1 + 0.5 = 4.5.
  double score = 0;
  if (!qt.empty()) {
    if (tt == qt) {
      score += 3;
    } else if (contains(tt, qt)) {
      score += 1.5;
    }
  }
  if (!qa.empty()) {
    if (ta == qa) {
      score += 2;
    } else if (contains(ta, qa)) {
      score += 1;
    }
  }
  // A duration of zero or less counts as unknown: it earns nothing and does not rule the track
  // out.
  if (queryDurationSec > 0 && trackDurationSec > 0) {
    const double diff = std::fabs(queryDurationSec - trackDurationSec);
    // A difference of exactly 2 s can come out a hair above 2 in binary; the slack keeps it in the
    // better band.
    if (diff <= 2 + kSlack) {
      score += 1;
    } else if (diff <= 5 + kSlack) {
      score += 0.5;
    }
  }
  return score;
}

}  // namespace

std::int64_t roundDurationSec(double sec) {
  // Casting NaN or an infinity to an integer is undefined, so they are turned into 0 first.
  if (!std::isfinite(sec)) return 0;
  const double r = std::round(sec);  // halves away from zero
  // As a double this literal is 2^63, the first value that no longer fits, hence >= and not >.
  if (r >= 9223372036854775807.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

double roundBPM(double bpm) {
  if (!std::isfinite(bpm)) return 0;
  if (std::fabs(bpm) >= 1e15) return bpm;  // no fraction left to round
  // One decimal is kept: 127.96 becomes 1279.6, then 1280, then 128.0.
  return std::round(bpm * 10) / 10;
}

core::Track coreTrack(const Track& t) {
  core::Track out;
  out.Title = t.Title;
  out.Artist = t.Artist;
  out.DurationSec = roundDurationSec(t.DurationSec);
  out.FilePath = t.Path;
  out.BPM = roundBPM(t.BPM);
  return out;
}

// The status is set to valid without a check, because the track comes straight from the index. The
// caller passes the time, so the results of one search share it.
core::TrackMapping mapping(const Track& t, util::Time now) {
  core::TrackMapping m;
  m.Adapter = std::string(kMappingAdapter);
  m.AdapterVersion = std::string(core::kAdapterVersion);
  m.SoftwareTrackID = t.UUID;
  m.FilePath = t.Path;
  m.Title = t.Title;
  m.Artist = t.Artist;
  m.DurationSec = roundDurationSec(t.DurationSec);
  m.LastVerified = now;
  m.Status = std::string(core::mapping::kValid);
  return m;
}

// Position i means the same track in tracks_, titles_ and artists_, and byUUID_ stores such
// positions, so the list must not be reordered afterwards. Normalising here spares Search that
// work on every query.
TrackIndex::TrackIndex(std::vector<Track> tracks) : tracks_(std::move(tracks)) {
  titles_.resize(tracks_.size());
  artists_.resize(tracks_.size());
  byUUID_.reserve(tracks_.size());
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    textmatch::NormalizeTitleInto(tracks_[i].Title, titles_[i]);
    textmatch::NormalizeInto(tracks_[i].Artist, artists_[i]);
    // For a repeated uuid the first position stays.
    byUUID_.try_emplace(tracks_[i].UUID, i);
  }
}

std::vector<core::TrackSearchResult> TrackIndex::Search(std::string_view title, std::string_view artist,
                                                        double durationSec, std::int64_t limit,
                                                        util::Time now) const {
  const std::string qt = textmatch::NormalizeTitle(title);
  const std::string qa = textmatch::Normalize(artist);
  struct Scored {
    double score;
    std::size_t idx;
  };
  std::vector<Scored> kept;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const std::string& tt = titles_[i];
    const std::string& ta = artists_[i];
    // A hit in either the title or the artist is enough; the score then puts tracks that match
    // both higher. With both query parts empty every track is kept, and just the duration can tell
    // them apart.
    const bool match = (qt.empty() && qa.empty()) || (!qt.empty() && contains(tt, qt)) ||
                       (!qa.empty() && contains(ta, qa));
    if (!match) continue;
    // Positions are collected instead of tracks, so that track data is copied for the returned
    // results alone.
    kept.push_back(Scored{scoreOf(qt, qa, durationSec, tt, ta, tracks_[i].DurationSec), i});
  }
  // This must come before the cast below, where a negative limit would turn into a huge unsigned
  // number.
  if (limit <= 0) limit = kDefaultSearchLimit;
  const std::size_t n = std::min(kept.size(), static_cast<std::size_t>(limit));
  // Best first; index order among equal scores.
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                    [](const Scored& a, const Scored& b) {
                      // partial_sort is not stable; the index as second key makes the order of
                      // equal scores repeatable.
                      return a.score > b.score || (a.score == b.score && a.idx < b.idx);
                    });
  std::vector<core::TrackSearchResult> results;
  results.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Track& t = tracks_[kept[k].idx];
    results.push_back(core::TrackSearchResult{kept[k].score, coreTrack(t), mapping(t, now)});
  }
  return results;
}

core::MappingStatus TrackIndex::Verify(const core::TrackMapping& m) const {
  // An empty list is no evidence that a track is gone, so the answer is unverified and not
  // missing.
  if (tracks_.empty()) return std::string(core::mapping::kUnverified);
  const std::string_view id = util::trimSpace(m.SoftwareTrackID);
  // The path is normalised once, ahead of the loop. It can still end up empty when it was all
  // white space, and the test in the loop then keeps it from matching tracks without a path.
  const std::string p = m.FilePath.empty() ? std::string() : normalizePath(m.FilePath);
  for (const Track& t : tracks_) {
    // Either key is enough: a track whose uuid has changed is still valid if its path agrees.
    if (!id.empty() && t.UUID == id) return std::string(core::mapping::kValid);
    if (!p.empty() && normalizePath(t.Path) == p) return std::string(core::mapping::kValid);
  }
  return std::string(core::mapping::kMissing);
}

core::LibraryListing TrackIndex::Listing() const {
  core::LibraryListing out;
  out.tracks.reserve(tracks_.size());
  std::int64_t titled = 0;
  std::int64_t withArtist = 0;
  for (const Track& t : tracks_) {
    core::LibraryTrack lt;
    lt.FilePath = t.Path;
    lt.Title = t.Title;
    lt.Artist = t.Artist;
    lt.DurationSec = roundDurationSec(t.DurationSec);
    lt.BPM = roundBPM(t.BPM);
    lt.Kind = kindOf(t.Path);
    lt.Streaming = t.Streaming();
    if (!t.Title.empty()) ++titled;
    if (!t.Artist.empty()) ++withArtist;
    out.tracks.push_back(std::move(lt));
  }
  // The title field is listed even with a count of 0, the artist field just when at least one
  // track has an artist.
  out.fields.push_back(core::LibraryField{"title", "Title", titled});
  if (withArtist > 0) out.fields.push_back(core::LibraryField{"artist", "Artist", withArtist});
  return out;
}

// The pointer leads into tracks_ and lasts as long as this index. Library::PathFor holds its
// shared pointer to the index until it has copied the path.
const Track* TrackIndex::Find(std::string_view uuid) const {
  const auto it = byUUID_.find(std::string(uuid));
  return it == byUUID_.end() ? nullptr : &tracks_[it->second];
}

}  // namespace bridge::djaylib
