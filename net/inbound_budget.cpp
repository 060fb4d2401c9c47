/*
 * Implements the inbound limits: admit_inbound_conn picks an open connection to drop, and
 * InboundBudget keeps one byte pool that connections draw from through their InboundGuard. A
 * connection's task registers, reserves before reading a frame, shrinks its reservation once the
 * frame is complete, and its guard's destructor returns the rest. Every change to the pool happens
 * under the budget's mutex, and wakeups are fired only after it is unlocked.
 */
#include "net/inbound_budget.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "net/sockets.h"

namespace quorvel::net {

namespace {

constexpr std::uint64_t FRAME_LENGTH_PREFIX = 4;

// Clamps at the largest uint64 instead of wrapping: UINT64_MAX - 1 plus 4 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

asio::ip::address inbound_ip(const asio::ip::address& ip) { return unmap_ip(ip); }

std::optional<core::StreamId> admit_inbound_conn(std::span<const OpenInbound> open, const asio::ip::address& ip,
                                                 std::uint64_t max_inbound_streams_per_ip,
                                                 std::uint64_t max_inbound_streams) {
  if (open.empty()) return std::nullopt;
  std::uint64_t same_ip = 0;
  std::optional<core::StreamId> oldest_same_ip;
  for (const OpenInbound& conn : open) {
    if (conn.ip == ip) {
      if (!oldest_same_ip) oldest_same_ip = conn.id;
      ++same_ip;
    }
  }
  // The per-IP rule comes first and drops that address's first entry, which is its oldest because
  // the list is oldest first. With no connection from the address open, there is nothing to drop
  // here.
  if (same_ip >= max_inbound_streams_per_ip && oldest_same_ip) return oldest_same_ip;
  if (open.size() < max_inbound_streams) return std::nullopt;

  // The address with the most connections loses its oldest; between equal
  // counts, the address whose oldest connection is older.
  struct Count {
    std::uint64_t count = 0;
    std::size_t first = 0;  // position of its oldest connection
  };
  std::unordered_map<asio::ip::address, Count> counts;
  for (std::size_t i = 0; i < open.size(); ++i) {
    // try_emplace records the position only on an address's first appearance, so `first` is its
    // oldest connection and later entries only raise the count.
    auto [it, added] = counts.try_emplace(open[i].ip, Count{0, i});
    ++it->second.count;
  }
  const Count* heaviest = nullptr;
  // Ties on count go to the earlier position, which is unique per address, so map order does not
  // matter. For {A, B, B, C}, B wins with two and its id 2 is dropped.
  for (const auto& [address, count] : counts) {
    if (heaviest == nullptr || count.count > heaviest->count ||
        (count.count == heaviest->count && count.first < heaviest->first)) {
      heaviest = &count;
    }
  }
  return open[heaviest->first].id;
}

std::uint64_t inbound_per_ip_cap(std::uint64_t max_stream_frame,
                                 std::optional<std::uint64_t> max_inbound_bytes_per_ip) {
  // With a frame of 100 and no setting, the cap is 104.
  return max_inbound_bytes_per_ip.value_or(saturating_add(max_stream_frame, FRAME_LENGTH_PREFIX));
}

// A node passes frame + 4, so a 100-byte frame gives a pool of 208.
InboundBudget::InboundBudget(std::uint64_t max_stream_frame, std::uint64_t per_ip_cap)
    : free_(saturating_add(max_stream_frame, max_stream_frame)), per_ip_cap_(per_ip_cap) {}

std::shared_ptr<InboundBudget> new_inbound_budget(std::uint64_t max_stream_frame, std::uint64_t per_ip_cap) {
  return std::make_shared<InboundBudget>(max_stream_frame, per_ip_cap);
}

std::shared_ptr<InboundBudget> new_node_inbound_budget(std::uint64_t max_stream_frame, std::uint64_t per_ip_cap) {
  return new_inbound_budget(saturating_add(max_stream_frame, FRAME_LENGTH_PREFIX), per_ip_cap);
}

std::uint64_t InboundBudget::free() const {
  const std::lock_guard lock(mutex_);
  return free_;
}

std::uint64_t InboundBudget::pending() const {
  const std::lock_guard lock(mutex_);
  return pending_;
}

std::uint64_t InboundBudget::version() const {
  const std::lock_guard lock(mutex_);
  return version_;
}

std::uint64_t InboundBudget::ip_bytes(const asio::ip::address& ip) const {
  const std::lock_guard lock(mutex_);
  return ip_bytes_locked(inbound_ip(ip));
}

std::uint64_t InboundBudget::ip_bytes_locked(const asio::ip::address& ip) const {
  const auto it = ip_bytes_.find(ip);
  return it == ip_bytes_.end() ? 0 : it->second;
}

void InboundBudget::release_ip_bytes(const asio::ip::address& ip, std::uint64_t n) {
  const auto it = ip_bytes_.find(ip);
  if (it == ip_bytes_.end()) return;
  // Subtracting at most what is held cannot wrap. An address that reaches zero is erased, so the
  // map holds only addresses with bytes.
  it->second -= std::min(it->second, n);
  if (it->second == 0) ip_bytes_.erase(it);
}

InboundGuard register_inbound_conn(const std::shared_ptr<InboundBudget>& budget, core::StreamId id,
                                   const asio::ip::address& ip) {
  auto evict_signal = std::make_shared<Wakeup>();
  {
    const std::lock_guard lock(budget->mutex_);
    // An id already registered gets a fresh entry with nothing reserved and a new evict signal.
    budget->conns_.insert_or_assign(id, InboundBudget::InboundConn{0, evict_signal, inbound_ip(ip), false, false});
  }
  return InboundGuard(budget, std::move(evict_signal), id);
}

Reservation reserve_inbound(const InboundGuard& guard, std::uint64_t n) {
  InboundBudget& budget = *guard.budget_;
  std::vector<std::shared_ptr<Wakeup>> evicted;
  Reservation answer;
  {
    const std::lock_guard lock(budget.mutex_);
    const auto self = budget.conns_.find(guard.id_);
    if (self == budget.conns_.end() || self->second.evicted) return {ReserveOutcome::Denied, 0};
    InboundBudget::InboundConn& conn = self->second;
    const std::uint64_t own_ip_bytes = budget.ip_bytes_locked(conn.address);
    // The per-address cap is checked before the pool, so an address at its cap is refused even
    // with room free, and it evicts no one.
    if (saturating_add(own_ip_bytes, n) > budget.per_ip_cap_) return {ReserveOutcome::Denied, 0};
    if (budget.free_ >= n) {
      budget.free_ -= n;
      budget.ip_bytes_[conn.address] += n;
      conn.reserved += n;
      return {ReserveOutcome::Granted, 0};
    }
    // Evicted connections are about to give bytes back.
    if (budget.free_ + budget.pending_ >= n) return {ReserveOutcome::Wait, budget.version_};

    // Victims marked before the search runs out stay evicted and signalled, even when the answer
    // ends as Denied.
    answer = {ReserveOutcome::Denied, 0};
    for (;;) {
      // The victim: the heaviest other address first, then the connection
      // holding most, then the lowest id; a connection that finished its
      // frame is never taken.
      InboundBudget::InboundConn* victim = nullptr;
      core::StreamId victim_id = 0;
      std::tuple<std::uint64_t, std::uint64_t> victim_weight{0, 0};
      for (auto& [id, other] : budget.conns_) {
        if (other.address == conn.address || other.delivered || other.evicted || other.reserved == 0) continue;
        const std::tuple<std::uint64_t, std::uint64_t> weight{budget.ip_bytes_locked(other.address), other.reserved};
        if (victim == nullptr || weight > victim_weight || (weight == victim_weight && id < victim_id)) {
          victim = &other;
          victim_id = id;
          victim_weight = weight;
        }
      }
      // Only a strictly heavier address is robbed. With A and B both at 100, B's weight is not
      // above A's, and A is Denied.
      if (victim == nullptr || std::get<0>(victim_weight) <= own_ip_bytes) break;
      victim->evicted = true;
      evicted.push_back(victim->evict_signal);
      // The victim's bytes leave its address at once, which makes that address lighter for the
      // next round. They wait in `pending` until the victim shrinks or goes.
      budget.release_ip_bytes(victim->address, victim->reserved);
      budget.pending_ += victim->reserved;
      if (budget.free_ + budget.pending_ >= n) {
        answer = {ReserveOutcome::Wait, budget.version_};
        break;
      }
    }
  }
  // Signals fire after the mutex is released, so no wakeup runs with the budget locked.
  for (const auto& signal : evicted) signal->notify();
  return answer;
}

void shrink_reservation(const InboundGuard& guard, std::uint64_t frame_length) {
  InboundBudget& budget = *guard.budget_;
  {
    const std::lock_guard lock(budget.mutex_);
    const auto self = budget.conns_.find(guard.id_);
    if (self == budget.conns_.end()) return;
    InboundBudget::InboundConn& conn = self->second;
    conn.delivered = true;
    // Reserving 150 and shrinking to 146 returns 4. A frame_length at or above the reservation
    // returns nothing, but still marks the connection delivered and raises the version.
    const std::uint64_t excess = conn.reserved > frame_length ? conn.reserved - frame_length : 0;
    conn.reserved -= excess;
    // An evicted connection's address bytes were released at eviction, so only `pending` drops.
    if (conn.evicted) {
      budget.pending_ -= excess;
    } else {
      budget.release_ip_bytes(conn.address, excess);
    }
    budget.free_ += excess;
    ++budget.version_;
  }
  budget.released_.notify_all();
}

void release_inbound_conn(InboundGuard& guard) {
  // A moved-from or already released guard has no budget, so its destructor does nothing.
  if (!guard.budget_) return;
  InboundBudget& budget = *guard.budget_;
  bool released = false;
  {
    const std::lock_guard lock(budget.mutex_);
    const auto self = budget.conns_.find(guard.id_);
    if (self != budget.conns_.end()) {
      const InboundBudget::InboundConn& conn = self->second;
      if (conn.evicted) {
        budget.pending_ -= conn.reserved;
      } else {
        budget.release_ip_bytes(conn.address, conn.reserved);
      }
      budget.free_ += conn.reserved;
      ++budget.version_;
      budget.conns_.erase(self);
      released = true;
    }
  }
  if (released) budget.released_.notify_all();
  guard.budget_.reset();
}

InboundGuard& InboundGuard::operator=(InboundGuard&& other) noexcept {
  if (this != &other) {
    // The current connection is released first, so assigning over a live guard returns its bytes.
    release_inbound_conn(*this);
    budget_ = std::move(other.budget_);
    evict_signal_ = std::move(other.evict_signal_);
    id_ = other.id_;
  }
  return *this;
}

InboundGuard::~InboundGuard() { release_inbound_conn(*this); }

}  // namespace quorvel::net
