// The checks in front of every route: the Host check, origin normalisation and
// the allow-list, CORS with private-network preflights, bearer tokens, the
// own-origin test for internal endpoints, and the per-client rate limiter.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::server {

// Trims surrounding white space, removes one trailing '/' and lower-cases the rest.
std::string normalizeOrigin(std::string_view origin);

// False for an empty origin; true when its normal form equals that of any entry.
bool originAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// Sets the CORS answer headers for an allowed Origin and answers preflights
// (204, or 403 for a foreign origin); true when the request is fully answered.
bool applyCORS(const Request& r, Response& w, const std::vector<std::string>& allowed);

// The token of "Authorization: Bearer <token>" (scheme word in any case), or "".
std::string bearerToken(const Request& r);

// The rate-limit key: "t:" and the bearer token, else "a:" and the client's address.
std::string rlKey(const Request& r);

// True when the origin's host part is exactly 127.0.0.1, localhost or [::1] with
// the given port (any scheme): the origin of the Bridge's own pages.
bool isOwnOrigin(std::string_view origin, int port);

// True when the Host header names the Bridge on the loopback address:
// 127.0.0.1, localhost or [::1] with the given port. Anything else may be a
// foreign site whose name was made to resolve to the loopback address.
bool hostAllowed(std::string_view host, int port);

// A token bucket per client key. Buckets that have refilled completely are
// dropped (at most once a minute), since a new bucket behaves the same.
class RateLimiter {
 public:
  static constexpr double kRate = 20;   // tokens per second
  static constexpr double kBurst = 40;  // bucket capacity
  static constexpr std::chrono::seconds kSweepEvery{60};

  explicit RateLimiter(std::shared_ptr<util::Clock> clock = util::systemClock(), double rate = kRate,
                       double burst = kBurst);

  // Takes one token from key's bucket; false when it holds less than one.
  bool allow(const std::string& key);

  // Number of buckets held (tests and diagnostics).
  std::size_t TEST_bucketCount() const;

 private:
  struct bucket {
    double tokens = 0;
    util::Time last;
  };

  void sweepLocked(util::Time now) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const std::shared_ptr<util::Clock> now_;
  const double rate_;
  const double burst_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  std::map<std::string, bucket, std::less<>> buckets_ GUARDED_BY(mu_);
  util::Time lastSweep_ GUARDED_BY(mu_);
};

}  // namespace bridge::server
