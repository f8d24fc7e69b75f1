// The pairing store: open pairing requests with their PINs (in memory), and
// every confirmed pairing with the SHA-256 hash of its bearer token (in
// pairings.json beside config.json, owner-only, replaced atomically).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/time.h"

namespace bridge::server {

inline constexpr std::string_view kPairingsFileName = "pairings.json";
// Where an unreadable pairings.json is kept instead of being overwritten.
inline constexpr std::string_view kPairingsBadSuffix = ".bad";
inline constexpr std::chrono::seconds kPairRequestLifetime{120};
inline constexpr int kMaxPinAttempts = 5;

inline constexpr std::string_view kStatusActive = "ACTIVE";
inline constexpr std::string_view kStatusRevoked = "REVOKED";

// Confirm's errors: message texts, and the codes to test for.
inline constexpr std::string_view kPairNotFoundText = "pair request not found or expired";
inline constexpr std::string_view kPairExpiredText = "pair request expired";
inline constexpr std::string_view kIncorrectPinText = "incorrect PIN";
inline constexpr std::string_view kTooManyAttemptsText = "too many PIN attempts";
inline constexpr std::string_view kPairNotFound = "pair_not_found";
inline constexpr std::string_view kPairExpired = "pair_expired";
inline constexpr std::string_view kIncorrectPin = "incorrect_pin";
inline constexpr std::string_view kTooManyAttempts = "too_many_attempts";

// One confirmed pairing, as pairings.json stores it.
struct Pairing {
  std::string ID;
  std::string Name;
  std::string Origin;
  std::string TokenHash;
  util::Time CreatedAt;
  util::Time LastSeenAt;
  std::string Status;  // "ACTIVE" or "REVOKED"

  bool operator==(const Pairing&) const = default;
};

// A pairing as the API shows it: everything but the token hash.
struct PairingView {
  std::string id;
  std::string name;
  std::string origin;
  util::Time createdAt;
  util::Time lastSeenAt;
  std::string status;
};

// An open pairing request as the status page and the tray show it.
struct PendingView {
  std::string pairId;
  std::string pin;
  std::string name;
  std::string origin;
  std::int64_t expiresIn = 0;  // whole seconds left, rounded down
};

struct BeginResult {
  std::string pairId;
  std::string pin;  // for the DJ's eyes only: never sent to the web app
  int expiresIn = 0;
};

struct Confirmed {
  std::string token;
  Pairing pairing;
};

// The six-digit PIN for four random bytes (big-endian, modulo 1,000,000).
std::string pinFromBytes(std::uint32_t bigEndianValue);
// The token's hash as stored: SHA-256 of its characters in lower-case hex.
std::string tokenHash(std::string_view token);
// A pairing time as pairings.json writes it: RFC 3339 with fractional seconds
// in the computer's local time, with its UTC offset ("Z" when that is zero).
std::string formatLocalRFC3339(util::Time t);

// The view of a pairing.
PairingView viewOf(const Pairing& p);

class PairingStore {
 public:
  // Opens the store for the folder (empty: nothing is read or written) and loads
  // pairings.json. A file that cannot be read or parsed is kept as
  // pairings.json.bad and the store starts with no pairings.
  explicit PairingStore(std::string dir, std::shared_ptr<util::Clock> clock = nullptr, log::Logger log = {});
  PairingStore(const PairingStore&) = delete;
  PairingStore& operator=(const PairingStore&) = delete;

  // Opens a pairing request with a fresh identifier and PIN, living 120 s.
  BeginResult BeginPair(const std::string& name, const std::string& origin);
  // Checks a PIN; on success the request becomes an active pairing with a new token.
  util::Result<Confirmed> Confirm(const std::string& pairID, const std::string& pin);
  // The active pairing holding the token (its lastSeenAt moved to now), or nullopt.
  std::optional<Pairing> Authenticate(std::string_view token);

  std::vector<PairingView> List() const;
  // Open requests, the one expiring last first.
  std::vector<PendingView> PendingList();
  // The open request that expires last.
  std::optional<PendingView> NewestPending();

  bool Revoke(const std::string& id);
  bool RevokeByToken(std::string_view token);
  int RevokeAll();
  int ActiveCount() const;

  // The file's full path, or "" when the store has no folder.
  std::string FilePath() const;

 private:
  struct pending {
    std::string pairID;
    std::string pin;
    std::string name;
    std::string origin;
    util::Time expires;
    int tries = 0;
  };

  void load();
  void removeExpiredLocked(util::Time now) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Writes pairings.json; the caller reports a failure once the lock is released.
  util::Status saveLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void reportSave(const util::Status& saved) const;
  std::vector<PendingView> pendingViewsLocked(util::Time now) const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const std::string dir_;
  const std::shared_ptr<util::Clock> now_;
  const log::Logger log_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  std::vector<pending> pending_ GUARDED_BY(mu_);    // in the order they were opened
  std::vector<Pairing> pairings_ GUARDED_BY(mu_);   // in the order they were confirmed or read
  bool saveBlocked_ GUARDED_BY(mu_) = false;         // an unreadable file could not be moved aside
};

// Reads pairings.json text; refuses anything that is not an array of pairings.
util::Result<std::vector<Pairing>> decodePairings(std::string_view text);
// pairings.json text: an array of pairings, two-space indentation.
std::string encodePairings(const std::vector<Pairing>& pairings);

}  // namespace bridge::server
