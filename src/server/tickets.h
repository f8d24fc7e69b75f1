// The ticket store: short-lived, single-use tickets that a paired web app trades
// its bearer token for, because a browser's event-stream client cannot send an
// Authorization header. Each ticket is bound to the origin that asked for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/time.h"

namespace bridge::server {

inline constexpr std::chrono::seconds kTicketLifetime{30};

class TicketStore {
 public:
  explicit TicketStore(std::shared_ptr<util::Clock> clock = nullptr);
  TicketStore(const TicketStore&) = delete;
  TicketStore& operator=(const TicketStore&) = delete;

  // Files a fresh ticket (64 lower-case hex digits) for the origin, normalised
  // ("" when the request had none), living 30 s from now.
  std::string issue(std::string_view origin);
  // Uses the ticket up, expired or not; its origin when it was filed and has not
  // expired, otherwise nullopt.
  std::optional<std::string> redeem(std::string_view ticket);

  // Tickets held now, redeemable or not yet swept (tests and diagnostics).
  std::size_t TEST_size() const;

 private:
  struct ticketRec {
    std::string origin;
    util::Time expires;
  };

  // Drops every ticket whose expiry has passed.
  void sweepLocked(util::Time now) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const std::shared_ptr<util::Clock> now_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  std::unordered_map<std::string, ticketRec> tickets_ GUARDED_BY(mu_);
  // Tickets in the order they were issued (so by expiry, as all live equally
  // long); an entry whose ticket was redeemed meanwhile is skipped when swept.
  std::deque<std::pair<util::Time, std::string>> byExpiry_ GUARDED_BY(mu_);
};

}  // namespace bridge::server
