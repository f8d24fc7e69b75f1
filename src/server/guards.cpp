#include "server/guards.h"
#include "util/mutex.h"

#include <algorithm>

#include "util/unicode.h"

namespace bridge::server {
namespace {

bool asciiPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char p = prefix[i];
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p - 'A' + 'a');
    if (c != p) return false;
  }
  return true;
}

// The host part ("host:port") of an origin URL, or nullopt when it has none.
std::optional<std::string_view> originHost(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = origin.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  return authority;
}

}  // namespace

std::string normalizeOrigin(std::string_view origin) {
  std::string_view s = util::trimSpace(origin);
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return util::toLower(s);
}

bool originAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  if (origin.empty()) return false;
  const std::string o = normalizeOrigin(origin);
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return normalizeOrigin(a) == o; });
}

bool applyCORS(const Request& r, Response& w, const std::vector<std::string>& allowed) {
  const std::string_view origin = r.header("Origin");
  const bool ok = !origin.empty() && originAllowed(origin, allowed);
  if (ok) {
    w.setHeader("Access-Control-Allow-Origin", std::string(origin));
    w.setHeader("Vary", "Origin");
    w.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
    w.setHeader("Access-Control-Max-Age", "600");
  }
  if (r.method != "OPTIONS") return false;
  if (!origin.empty() && !ok) {
    w.status = 403;
    w.body.clear();
    return true;
  }
  if (!origin.empty() && r.header("Access-Control-Request-Private-Network") == "true") {
    w.setHeader("Access-Control-Allow-Private-Network", "true");
  }
  w.status = 204;
  w.body.clear();
  return true;
}

std::string bearerToken(const Request& r) {
  const std::string_view h = r.header("Authorization");
  if (h.size() <= 7 || !asciiPrefixFold(h, "bearer ")) return {};
  return std::string(util::trimSpace(h.substr(7)));
}

std::string rlKey(const Request& r) {
  std::string token = bearerToken(r);
  if (!token.empty()) return "t:" + token;
  return "a:" + r.remoteAddr;
}

bool isOwnOrigin(std::string_view origin, int port) {
  const auto host = originHost(origin);
  if (!host) return false;
  const std::string p = std::to_string(port);
  return *host == "127.0.0.1:" + p || *host == "localhost:" + p || *host == "[::1]:" + p;
}

bool hostAllowed(std::string_view host, int port) {
  const std::string p = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host.size() == name.size() + p.size() && asciiPrefixFold(host, name) && host.ends_with(p)) return true;
  }
  return false;
}

RateLimiter::RateLimiter(std::shared_ptr<util::Clock> clock, double rate, double burst)
    : now_(clock ? std::move(clock) : util::systemClock()), rate_(rate), burst_(burst) {
  util::MutexLock lock(mu_);
  lastSweep_ = now_->now();
}

bool RateLimiter::allow(const std::string& key) {
  util::MutexLock lock(mu_);
  const util::Time now = now_->now();
  if (now.sub(lastSweep_) >= kSweepEvery) sweepLocked(now);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    buckets_.emplace(key, bucket{burst_ - 1, now});
    return true;
  }
  bucket& b = it->second;
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now.sub(b.last)).count());
  b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateLimiter::sweepLocked(util::Time now) {
  // A bucket that has refilled completely answers exactly as a new one would.
  std::erase_if(buckets_, [&](const auto& kv) {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now.sub(kv.second.last)).count());
    return kv.second.tokens + elapsed * rate_ >= burst_;
  });
  lastSweep_ = now;
}

std::size_t RateLimiter::TEST_bucketCount() const {
  util::MutexLock lock(mu_);
  return buckets_.size();
}

}  // namespace bridge::server
