#include "server/pairing.h"

#include <algorithm>
#include <cstdio>

#include "platform/fs.h"
#include "platform/process.h"
#include "util/atomic_file.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/json.h"
#include "util/mutex.h"

namespace bridge::server {
namespace {

constexpr int kReadAttempts = 3;
constexpr std::chrono::milliseconds kReadRetryPause{100};

std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string newPin() {
  const auto b = util::secureRandomBytes(4);
  const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                          std::uint32_t{b[3]};
  return pinFromBytes(v);
}

util::Result<std::string> textMember(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return util::fail(std::string("pairings: \"") + key + "\" is not text");
  return it->get<std::string>();
}

util::Result<util::Time> timeMember(const util::Json& obj, const char* key) {
  auto text = textMember(obj, key);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return util::Time();
  auto t = util::parseRFC3339(*text);
  if (!t) return util::fail(std::string("pairings: \"") + key + "\": " + t.error().message());
  return *t;
}

std::int64_t wholeSecondsLeft(util::Time expires, util::Time now) {
  const auto left = expires.sub(now);
  if (left.count() <= 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(left).count();
}

}  // namespace

std::string pinFromBytes(std::uint32_t bigEndianValue) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(bigEndianValue % 1'000'000u));
  return buf;
}

std::string tokenHash(std::string_view token) { return util::sha256Hex(token); }

std::string formatLocalRFC3339(util::Time t) {
  if (t.isZero()) return util::formatRFC3339(t);
  const int offset = platform::localUtcOffsetSeconds(t.unixSec());
  std::string text = util::formatRFC3339(t.add(std::chrono::seconds(offset)));
  if (offset == 0) return text;  // already ends in "Z"
  text.pop_back();
  const int mins = (offset < 0 ? -offset : offset) / 60;
  text += offset < 0 ? '-' : '+';
  text += twoDigits(mins / 60) + ":" + twoDigits(mins % 60);
  return text;
}

PairingView viewOf(const Pairing& p) {
  return PairingView{p.ID, p.Name, p.Origin, p.CreatedAt, p.LastSeenAt, p.Status};
}

util::Result<std::vector<Pairing>> decodePairings(std::string_view text) {
  auto doc = util::parseJson(text);
  if (!doc) return util::fail("pairings: " + doc.error().message());
  if (!doc->is_array()) return util::fail("pairings: the file is not a JSON array");
  std::vector<Pairing> out;
  for (const auto& item : *doc) {
    if (!item.is_object()) return util::fail("pairings: an entry is not a JSON object");
    Pairing p;
    auto id = textMember(item, "id");
    auto name = textMember(item, "name");
    auto origin = textMember(item, "origin");
    auto hash = textMember(item, "tokenHash");
    auto status = textMember(item, "status");
    auto created = timeMember(item, "createdAt");
    auto seen = timeMember(item, "lastSeenAt");
    for (const auto* r : {&id, &name, &origin, &hash, &status}) {
      if (!*r) return std::unexpected(r->error());
    }
    if (!created) return std::unexpected(created.error());
    if (!seen) return std::unexpected(seen.error());
    if (id->empty()) return util::fail("pairings: an entry has no \"id\"");
    p.ID = *id;
    p.Name = *name;
    p.Origin = *origin;
    p.TokenHash = *hash;
    p.Status = *status;
    p.CreatedAt = *created;
    p.LastSeenAt = *seen;
    // Filed by identifier: a later entry with the same one replaces the earlier.
    auto same = std::find_if(out.begin(), out.end(), [&](const Pairing& q) { return q.ID == p.ID; });
    if (same != out.end()) {
      *same = std::move(p);
    } else {
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::string encodePairings(const std::vector<Pairing>& pairings) {
  util::Json arr = util::Json::array();
  for (const auto& p : pairings) {
    util::Json o = util::Json::object();
    o["id"] = p.ID;
    o["name"] = p.Name;
    o["origin"] = p.Origin;
    o["tokenHash"] = p.TokenHash;
    o["createdAt"] = formatLocalRFC3339(p.CreatedAt);
    o["lastSeenAt"] = formatLocalRFC3339(p.LastSeenAt);
    o["status"] = p.Status;
    arr.push_back(std::move(o));
  }
  return arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

PairingStore::PairingStore(std::string dir, std::shared_ptr<util::Clock> clock, log::Logger log)
    : dir_(std::move(dir)), now_(clock ? std::move(clock) : util::systemClock()), log_(std::move(log)) {
  load();
}

std::string PairingStore::FilePath() const {
  if (dir_.empty()) return {};
  return dir_ + "/" + std::string(kPairingsFileName);
}

void PairingStore::load() {
  const std::string path = FilePath();
  if (path.empty()) return;
  util::Result<std::string> text = util::fail("not read");
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    text = util::readFile(path);
    if (text || text.error().is(util::kNotFound)) break;
    if (attempt < kReadAttempts) util::Context::background().sleepFor(kReadRetryPause);
  }
  if (!text && text.error().is(util::kNotFound)) return;  // never paired yet

  util::Error problem;
  if (text) {
    auto decoded = decodePairings(*text);
    if (decoded) {
      util::MutexLock lock(mu_);
      pairings_ = std::move(*decoded);
      return;
    }
    problem = decoded.error();
  } else {
    problem = text.error();
  }

  // Keep the damaged file for the user instead of overwriting it at the next save.
  const std::string bad = path + std::string(kPairingsBadSuffix);
  if (auto ec = platform::replaceFile(path, bad)) {
    {
      util::MutexLock lock(mu_);
      saveBlocked_ = true;  // it stays where it is, and must not be replaced
    }
    log_.error("pairings_unreadable", {{"path", path}, {"err", problem.message()}, {"moveErr", ec.message()}});
    return;
  }
  log_.error("pairings_unreadable", {{"path", path}, {"err", problem.message()}, {"keptAs", bad}});
}

void PairingStore::removeExpiredLocked(util::Time now) {
  std::erase_if(pending_, [&](const pending& p) { return now > p.expires; });
}

util::Status PairingStore::saveLocked() {
  const std::string path = FilePath();
  if (path.empty()) return util::ok();
  if (saveBlocked_) return util::fail("pairings: not saved: " + path + " could not be read and is left as it is");
  return util::writeFileAtomic(path, encodePairings(pairings_), /*ownerOnly=*/true);
}

void PairingStore::reportSave(const util::Status& saved) const {
  if (!saved) log_.warn("pairings_save_failed", {{"err", saved.error().message()}});
}

BeginResult PairingStore::BeginPair(const std::string& name, const std::string& origin) {
  pending p;
  p.pairID = util::randomHex(16);
  p.pin = newPin();
  p.name = name;
  p.origin = origin;
  BeginResult out{p.pairID, p.pin, static_cast<int>(kPairRequestLifetime.count())};
  util::MutexLock lock(mu_);
  const util::Time now = now_->now();
  removeExpiredLocked(now);
  p.expires = now.add(kPairRequestLifetime);
  pending_.push_back(std::move(p));
  return out;
}

util::Result<Confirmed> PairingStore::Confirm(const std::string& pairID, const std::string& pin) {
  util::Status saved;
  Confirmed done;
  {
    util::MutexLock lock(mu_);
    removeExpiredLocked(now_->now());
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const pending& p) { return p.pairID == pairID; });
    if (it == pending_.end()) return util::fail(std::string(kPairNotFoundText), std::string(kPairNotFound));
    if (now_->now() > it->expires) {
      pending_.erase(it);
      return util::fail(std::string(kPairExpiredText), std::string(kPairExpired));
    }
    if (it->tries >= kMaxPinAttempts) {
      pending_.erase(it);
      return util::fail(std::string(kTooManyAttemptsText), std::string(kTooManyAttempts));
    }
    if (!util::constantTimeEqual(it->pin, pin)) {
      ++it->tries;
      if (it->tries >= kMaxPinAttempts) {
        pending_.erase(it);
        return util::fail(std::string(kTooManyAttemptsText), std::string(kTooManyAttempts));
      }
      return util::fail(std::string(kIncorrectPinText), std::string(kIncorrectPin));
    }
    const util::Time now = now_->now();
    done.token = util::randomHex(32);
    done.pairing = Pairing{util::randomHex(16), it->name, it->origin, tokenHash(done.token), now, now,
                           std::string(kStatusActive)};
    pending_.erase(it);
    pairings_.push_back(done.pairing);
    saved = saveLocked();
  }
  reportSave(saved);
  return done;
}

std::optional<Pairing> PairingStore::Authenticate(std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string hash = tokenHash(token);
  util::MutexLock lock(mu_);
  Pairing* found = nullptr;
  // Every active pairing is compared, so the time taken does not reveal which matched.
  for (auto& p : pairings_) {
    const bool match = util::constantTimeEqual(p.TokenHash, hash);
    if (match && found == nullptr && p.Status == kStatusActive) found = &p;
  }
  if (found == nullptr) return std::nullopt;
  found->LastSeenAt = now_->now();
  return *found;
}

std::vector<PairingView> PairingStore::List() const {
  util::MutexLock lock(mu_);
  std::vector<PairingView> out;
  out.reserve(pairings_.size());
  for (const auto& p : pairings_) out.push_back(viewOf(p));
  return out;
}

std::vector<PendingView> PairingStore::pendingViewsLocked(util::Time now) const {
  std::vector<const pending*> order;
  order.reserve(pending_.size());
  for (const auto& p : pending_) order.push_back(&p);
  // The request that expires last comes first; ties keep the order they were opened in.
  std::stable_sort(order.begin(), order.end(), [](const pending* a, const pending* b) { return a->expires > b->expires; });
  std::vector<PendingView> out;
  out.reserve(order.size());
  for (const pending* p : order) {
    out.push_back(PendingView{p->pairID, p->pin, p->name, p->origin, wholeSecondsLeft(p->expires, now)});
  }
  return out;
}

std::vector<PendingView> PairingStore::PendingList() {
  util::MutexLock lock(mu_);
  const util::Time now = now_->now();
  removeExpiredLocked(now);
  return pendingViewsLocked(now);
}

std::optional<PendingView> PairingStore::NewestPending() {
  util::MutexLock lock(mu_);
  const util::Time now = now_->now();
  removeExpiredLocked(now);
  auto all = pendingViewsLocked(now);
  if (all.empty()) return std::nullopt;
  return all.front();
}

bool PairingStore::Revoke(const std::string& id) {
  util::Status saved;
  {
    util::MutexLock lock(mu_);
    auto it = std::find_if(pairings_.begin(), pairings_.end(), [&](const Pairing& p) { return p.ID == id; });
    if (it == pairings_.end()) return false;
    it->Status = std::string(kStatusRevoked);
    saved = saveLocked();
  }
  reportSave(saved);
  return true;
}

bool PairingStore::RevokeByToken(std::string_view token) {
  if (token.empty()) return false;
  const std::string hash = tokenHash(token);
  util::Status saved;
  {
    util::MutexLock lock(mu_);
    auto it = std::find_if(pairings_.begin(), pairings_.end(),
                           [&](const Pairing& p) { return util::constantTimeEqual(p.TokenHash, hash); });
    if (it == pairings_.end()) return false;
    it->Status = std::string(kStatusRevoked);
    saved = saveLocked();
  }
  reportSave(saved);
  return true;
}

int PairingStore::RevokeAll() {
  int n = 0;
  util::Status saved;
  {
    util::MutexLock lock(mu_);
    for (auto& p : pairings_) {
      if (p.Status == kStatusActive) {
        p.Status = std::string(kStatusRevoked);
        ++n;
      }
    }
    if (n > 0) saved = saveLocked();
  }
  reportSave(saved);
  return n;
}

int PairingStore::ActiveCount() const {
  util::MutexLock lock(mu_);
  return static_cast<int>(std::count_if(pairings_.begin(), pairings_.end(),
                                        [](const Pairing& p) { return p.Status == kStatusActive; }));
}

}  // namespace bridge::server
