// Bounds on what strangers can make a node hold: how many accepted
// connections it keeps open (overall and per IP address), and how many
// bytes of announced frames all accepted connections may hold at once.
//
// Anyone who can reach the listener may connect and announce a frame of up
// to `max_stream_frame` bytes. The connection limits choose an older
// connection to drop when a new one arrives, so the newest connection is
// always served. The byte budget is one pool of twice `max_stream_frame`
// bytes shared by every accepted connection, with a cap per IP address, so
// one address cannot starve the others: when the pool runs dry, a reader
// may evict a connection of a heavier address and wait for its bytes.
//
// Invariant (under the budget's mutex): `free` plus the bytes reserved by
// every registered connection equals the starting `free`; `pending` is the
// sum reserved by evicted connections still registered; each address's
// `ip_bytes` is the sum reserved by its connections that are not evicted.
// Bytes go from `free` to a connection when reserved and come back when the
// connection shrinks its reservation to its frame or goes away.
//
// Streams the node opens itself are not limited here.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "core/output.h"
#include "net/wakeup.h"

namespace quorvel::net {

// The IP address that limits and budget count by: IPv4 addresses mapped
// into IPv6 are taken as IPv4, so one host is one address however it came.
asio::ip::address inbound_ip(const asio::ip::address& ip);

// One accepted connection still open, in the actor's list, oldest first.
struct OpenInbound {
  core::StreamId id = 0;
  asio::ip::address ip;
};

// The connection to drop to admit one more from `ip`, if any; the new
// connection itself is always admitted.
std::optional<core::StreamId> admit_inbound_conn(std::span<const OpenInbound> open, const asio::ip::address& ip,
                                                 std::uint64_t max_inbound_streams_per_ip,
                                                 std::uint64_t max_inbound_streams);

// `max_inbound_bytes_per_ip` when set, else `max_stream_frame` + 4 (the
// length prefix), saturating.
std::uint64_t inbound_per_ip_cap(std::uint64_t max_stream_frame,
                                 std::optional<std::uint64_t> max_inbound_bytes_per_ip);

enum class ReserveOutcome : std::uint8_t { Granted, Denied, Wait };

struct Reservation {
  ReserveOutcome outcome = ReserveOutcome::Denied;
  std::uint64_t version = 0;  // the budget's version when the answer was Wait
};

class InboundGuard;

class InboundBudget : public std::enable_shared_from_this<InboundBudget> {
 public:
  // Use new_inbound_budget.
  InboundBudget(std::uint64_t max_stream_frame, std::uint64_t per_ip_cap);
  InboundBudget(const InboundBudget&) = delete;
  InboundBudget& operator=(const InboundBudget&) = delete;

  std::uint64_t free() const;
  std::uint64_t pending() const;
  // Raised by every release and every shrink.
  std::uint64_t version() const;
  std::uint64_t ip_bytes(const asio::ip::address& ip) const;
  std::uint64_t per_ip_cap() const { return per_ip_cap_; }

  // Fired after every release and shrink. A reader told to wait reads its
  // generation, asks again at once if `version()` moved past the answer's,
  // and otherwise waits for a generation other than the one it read.
  Notifier& released() { return released_; }

 private:
  friend class InboundGuard;
  friend InboundGuard register_inbound_conn(const std::shared_ptr<InboundBudget>& budget, core::StreamId id,
                                            const asio::ip::address& ip);
  friend Reservation reserve_inbound(const InboundGuard& guard, std::uint64_t n);
  friend void shrink_reservation(const InboundGuard& guard, std::uint64_t frame_length);
  friend void release_inbound_conn(InboundGuard& guard);

  struct InboundConn {
    std::uint64_t reserved = 0;
    std::shared_ptr<Wakeup> evict_signal;
    asio::ip::address address;
    bool delivered = false;
    bool evicted = false;
  };

  // Called with the mutex held.
  void release_ip_bytes(const asio::ip::address& ip, std::uint64_t n);
  std::uint64_t ip_bytes_locked(const asio::ip::address& ip) const;

  mutable std::mutex mutex_;
  std::unordered_map<core::StreamId, InboundConn> conns_;
  std::unordered_map<asio::ip::address, std::uint64_t> ip_bytes_;
  std::uint64_t free_;
  std::uint64_t pending_ = 0;
  std::uint64_t version_ = 0;
  const std::uint64_t per_ip_cap_;
  Notifier released_;
};

std::shared_ptr<InboundBudget> new_inbound_budget(std::uint64_t max_stream_frame, std::uint64_t per_ip_cap);

// A node's budget. Each frame being read holds its length prefix too, so a
// pool of twice `max_stream_frame` could not hold two whole frames of the
// largest size from two addresses at once; the pool counts the prefixes.
std::shared_ptr<InboundBudget> new_node_inbound_budget(std::uint64_t max_stream_frame, std::uint64_t per_ip_cap);

// What an accepted connection's task holds; dropping it gives the
// connection's bytes back. Move-only, so the bytes are released once.
class InboundGuard {
 public:
  InboundGuard(InboundGuard&& other) noexcept = default;
  InboundGuard& operator=(InboundGuard&& other) noexcept;
  InboundGuard(const InboundGuard&) = delete;
  InboundGuard& operator=(const InboundGuard&) = delete;
  ~InboundGuard();

  core::StreamId id() const { return id_; }
  // Fired when this connection is evicted; keeps the wake until taken.
  Wakeup& evict_signal() const { return *evict_signal_; }
  InboundBudget& budget() const { return *budget_; }

 private:
  friend InboundGuard register_inbound_conn(const std::shared_ptr<InboundBudget>& budget, core::StreamId id,
                                            const asio::ip::address& ip);
  friend Reservation reserve_inbound(const InboundGuard& guard, std::uint64_t n);
  friend void shrink_reservation(const InboundGuard& guard, std::uint64_t frame_length);
  friend void release_inbound_conn(InboundGuard& guard);

  InboundGuard(std::shared_ptr<InboundBudget> budget, std::shared_ptr<Wakeup> evict_signal, core::StreamId id)
      : budget_(std::move(budget)), evict_signal_(std::move(evict_signal)), id_(id) {}

  std::shared_ptr<InboundBudget> budget_;
  std::shared_ptr<Wakeup> evict_signal_;
  core::StreamId id_ = 0;
};

// Registers (or re-registers) the connection with nothing reserved. `ip`
// is taken through inbound_ip.
InboundGuard register_inbound_conn(const std::shared_ptr<InboundBudget>& budget, core::StreamId id,
                                   const asio::ip::address& ip);
Reservation reserve_inbound(const InboundGuard& guard, std::uint64_t n);
// The frame is complete: keep its `frame_length` bytes, give back the rest.
// A delivered connection is never evicted.
void shrink_reservation(const InboundGuard& guard, std::uint64_t frame_length);
// Run by the guard's destructor.
void release_inbound_conn(InboundGuard& guard);

}  // namespace quorvel::net
