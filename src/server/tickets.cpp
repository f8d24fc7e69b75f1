#include "server/tickets.h"

#include "server/guards.h"
#include "util/bytes.h"
#include "util/mutex.h"

namespace bridge::server {

TicketStore::TicketStore(std::shared_ptr<util::Clock> clock)
    : now_(clock ? std::move(clock) : util::systemClock()) {}

std::string TicketStore::issue(std::string_view origin) {
  std::string ticket = util::randomHex(32);
  ticketRec rec{normalizeOrigin(origin), util::Time()};
  util::MutexLock lock(mu_);
  const util::Time now = now_->now();
  sweepLocked(now);
  rec.expires = now.add(kTicketLifetime);
  byExpiry_.emplace_back(rec.expires, ticket);
  tickets_[ticket] = std::move(rec);
  return ticket;
}

std::optional<std::string> TicketStore::redeem(std::string_view ticket) {
  util::MutexLock lock(mu_);
  const util::Time now = now_->now();
  auto it = tickets_.find(std::string(ticket));
  std::optional<std::string> origin;
  if (it != tickets_.end()) {
    if (now < it->second.expires) origin = std::move(it->second.origin);
    tickets_.erase(it);
  }
  sweepLocked(now);
  return origin;
}

std::size_t TicketStore::TEST_size() const {
  util::MutexLock lock(mu_);
  return tickets_.size();
}

void TicketStore::sweepLocked(util::Time now) {
  while (!byExpiry_.empty() && byExpiry_.front().first <= now) {
    auto it = tickets_.find(byExpiry_.front().second);
    // A ticket issued again under the same text (never in practice) keeps its own expiry.
    if (it != tickets_.end() && it->second.expires <= now) tickets_.erase(it);
    byExpiry_.pop_front();
  }
}

}  // namespace bridge::server
