/*
 * Runs many cores in one process as a discrete-event simulation driven by one seeded generator.
 * flush drains each core's queued outputs (datagrams, stream opens, frames, closes, notices) into
 * scheduled events. run_until pops due events and feeds each to its core as a tick, a datagram or
 * a stream result, then flushes that core again. Links add latency, loss, reordering, duplication
 * and cuts, all drawn from the generator, so a seed replays the same run. A node's life counter
 * rises on each crash, which lets events and stream records meant for an earlier process be
 * recognised and dropped.
 */
#include "core/testing/simulation.h"

#include <cmath>
#include <cstdlib>

#include "core/datagram_intake.h"
#include "core/testing/core_testing.h"
#include "core/tick.h"
#include "proto/stream_frame.h"

namespace quorvel::core::testing {

namespace {

// Unix milliseconds of the simulated start; a restart takes a later epoch.
constexpr std::uint64_t EPOCH_BASE = 1'700'000'000'000;
constexpr std::uint16_t PORT = 7946;

proto::SocketAddress address_of(std::size_t index) {
  const std::size_t n = index + 1;
  return proto::SocketAddress::v4({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n)},
                                  PORT);
}

}  // namespace

Simulation::Simulation(SimulationOptions options)
    : options_(std::move(options)), link_(options_.link), rng_(seed_rng(options_.seed)) {
  // Without a settings function, nodes get lan_config, keyed or not as the options say.
  if (!options_.settings) options_.settings = [](bool keyed) { return lan_config(keyed); };
}

// Keeps the top 53 bits of a 64-bit draw and scales them by 2^-53, giving a double in [0, 1).
double Simulation::uniform() { return static_cast<double>(rng_.next() >> 11) * 0x1.0p-53; }

// The random block is filled eight bytes per draw, low byte first. One more draw then seeds the
// core, so every build advances the shared generator.
std::unique_ptr<Core> Simulation::build_core(std::size_t node, std::uint64_t epoch) {
  std::array<std::uint8_t, CORE_RANDOM_LEN> random{};
  for (std::size_t i = 0; i < random.size(); i += 8) {
    std::uint64_t word = rng_.next();
    for (std::size_t j = 0; j < 8; ++j, word >>= 8) random[i + j] = static_cast<std::uint8_t>(word);
  }
  CoreIdentity identity{
      .name = nodes_[node].name,
      .meta = {},
      .address = nodes_[node].address,
      .epoch = epoch,
  };
  auto core = new_core(options_.settings(options_.keyed), std::move(identity), now_, rng_.next(), random);
  if (!core) std::abort();
  return std::make_unique<Core>(std::move(*core));
}

// The first epoch is EPOCH_BASE plus the index, so nodes added at the same instant still differ.
// The immediate flush schedules the new core's first wake.
std::size_t Simulation::add_node(const std::string& name) {
  const std::size_t node = nodes_.size();
  Node& added = nodes_.emplace_back();
  added.name = name;
  added.address = address_of(node);
  by_address_.emplace(nodes_[node].address, node);
  nodes_[node].core = build_core(node, EPOCH_BASE + node);
  flush(node);
  return node;
}

// Copies each running peer's local record straight into every other running table, with no join
// traffic.
void Simulation::introduce_all() {
  for (Node& node : nodes_) {
    if (!node.running) continue;
    for (const Node& other : nodes_) {
      if (&other == &node || !other.running) continue;
      Member member = other.core->local;
      insert_member(node.core->table, std::move(member), now_);
    }
    node.core->table.new_names.clear();
  }
}

// An unknown name aborts instead of returning a sentinel.
std::size_t Simulation::index_of(const std::string& name) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].name == name) return i;
  }
  std::abort();
}

std::optional<std::size_t> Simulation::node_at(const proto::SocketAddress& address) const {
  const auto found = by_address_.find(address);
  if (found == by_address_.end()) return std::nullopt;
  return found->second;
}

// Links are undirected because pairs are stored as (min, max). Cutting (3, 1) also cuts (1, 3).
bool Simulation::linked(std::size_t a, std::size_t b) const { return !cut_.contains(std::minmax(a, b)); }

// A per-pair model overrides the shared default.
const LinkModel& Simulation::link(std::size_t a, std::size_t b) const {
  const auto own = links_.find(std::minmax(a, b));
  return own == links_.end() ? link_ : own->second;
}

// Adds an exponential tail with mean latency_mean_extra, drawn as -mean·ln(1-u), plus the slow
// delay of both ends. For example, mean 10 and u = 0.5 give 6.93, truncated to 6.
std::uint64_t Simulation::trip(std::size_t a, std::size_t b) {
  const LinkModel& model = link(a, b);
  const double tail = -static_cast<double>(model.latency_mean_extra) * std::log1p(-uniform());
  return model.latency_min + static_cast<std::uint64_t>(tail) + nodes_[a].slow + nodes_[b].slow;
}

void Simulation::schedule(std::uint64_t time, std::size_t node, Payload what) {
  schedule_for(time, node, nodes_[node].life, std::move(what));
}

// Payloads sit in a slot array reused through free_slots_, so the queue holds only small Event
// records. life stamps which process of the node the event is meant for.
void Simulation::schedule_for(std::uint64_t time, std::size_t node, std::uint64_t life, Payload what) {
  std::size_t slot = 0;
  if (free_slots_.empty()) {
    slot = payloads_.size();
    payloads_.push_back(std::move(what));
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
    payloads_[slot] = std::move(what);
  }
  queue_.push(Event{.time = time, .order = next_order_++, .node = node, .life = life, .slot = slot});
}

// Flushing at once schedules the request's outputs at the current time.
std::uint64_t Simulation::command(std::size_t node, CoreRequest request) {
  const std::uint64_t id = on_command(*nodes_[node].core, now_, std::move(request));
  flush(node);
  return id;
}

std::uint64_t Simulation::join(std::size_t node, const std::vector<std::size_t>& seeds) {
  CoreRequest::Join join;
  for (const std::size_t seed : seeds) join.addresses.push_back(nodes_[seed].address);
  return command(node, CoreRequest{std::move(join)});
}

void Simulation::run_until(std::uint64_t time) {
  // Events due exactly at time still run. now_ never moves backwards and ends at time even if the
  // queue ran dry earlier.
  while (!queue_.empty() && queue_.top().time <= time) {
    const Event event = queue_.top();
    queue_.pop();
    Payload what = std::move(payloads_[event.slot]);
    payloads_[event.slot] = Wake{};
    free_slots_.push_back(event.slot);
    now_ = std::max(now_, event.time);
    run_event(event, std::move(what));
  }
  now_ = std::max(now_, time);
}

void Simulation::run_event(const Event& event, Payload what) {
  Node& node = nodes_[event.node];
  // Every kind of event for a stopped node is dropped.
  if (!node.running) return;
  Core& core = *node.core;
  if (auto* wake = std::get_if<Wake>(&what)) {
    // Only the newest wake of the current life counts. Each rescheduling bumps the token, which
    // makes earlier wakes stale.
    if (event.life != node.life || wake->token != node.wake_token) return;
    tick(core, now_);
    flush(event.node, true);
  } else if (auto* datagram = std::get_if<DeliverDatagram>(&what)) {
    // A datagram reaches whatever process holds the address by then.
    on_datagram(core, now_, datagram->from, datagram->bytes);
    flush(event.node);
  } else {
    auto& delivery = std::get<DeliverStream>(what);
    if (event.life != node.life) return;
    const auto found = connections_.find(delivery.connection);
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    const StreamId id = delivery.to_opener ? connection.opener_id : connection.acceptor_id;
    if (delivery.to_opener && !std::holds_alternative<StreamResult::Frame>(delivery.result.value)) {
      // The stream is over for the opener; it will not close it itself.
      stream_index_.erase({connection.opener, connection.opener_life, connection.opener_id});
      connection.opener_done = true;
    }
    const std::uint64_t connection_id = delivery.connection;
    on_stream_result(core, now_, id, std::move(delivery.result));
    settle(connection_id);
    flush(event.node);
  }
  ++events_run_;
  if (after_event_) after_event_();
}

void Simulation::flush(std::size_t index, bool after_tick) {
  Node& node = nodes_[index];
  Core& core = *node.core;
  while (!core.transmit_queue.empty()) {
    Transmit transmit = std::move(core.transmit_queue.front());
    core.transmit_queue.pop_front();
    std::visit(
        [&](auto& item) {
          using Item = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<Item, Transmit::Datagram>) {
            send_datagram(index, std::move(item));
          } else if constexpr (std::is_same_v<Item, Transmit::OpenStream>) {
            open_stream(index, item);
          } else if constexpr (std::is_same_v<Item, Transmit::StreamFrame>) {
            write_frame(index, std::move(item));
          } else {
            close_stream(index, item.id);
          }
        },
        transmit.value);
  }
  // Notices go to the observer, if one is set, and are then discarded.
  for (const Notice& notice : core.notice_queue) {
    if (observer_) observer_(now_, index, notice);
  }
  core.notice_queue.clear();

  // Every duty moves its own due time once it ran; a deadline that did not
  // move after a tick would wake the core at once for ever, so it is put a
  // nanosecond ahead.
  std::uint64_t due = std::max(next_deadline(core), now_);
  if (after_tick && due == now_) due = now_ + 1;
  // Outside a tick, a wake is rescheduled only when the due time changed.
  if (after_tick || due != node.wake_due) {
    node.wake_due = due;
    schedule(due, index, Wake{++node.wake_token});
  }
}

void Simulation::send_datagram(std::size_t from, Transmit::Datagram datagram) {
  traffic_.datagrams += 1;
  traffic_.datagram_bytes += datagram.bytes.size();
  const auto to = node_at(datagram.to);
  if (!to) return;
  const LinkModel& model = link(from, *to);
  // Loss is drawn only for linked pairs. A datagram to an address no node holds is counted in
  // traffic but vanishes.
  if (!linked(from, *to) || uniform() < model.loss) return;
  std::uint64_t delay = trip(from, *to);
  // A reordered datagram waits an extra reorder_delay. A duplicate gets its own independent trip,
  // so it may land before or after the original.
  if (uniform() < model.reorder) delay += model.reorder_delay;
  if (uniform() < model.duplicate) {
    schedule(now_ + trip(from, *to), *to, DeliverDatagram{datagram.bytes, nodes_[from].address});
  }
  schedule(now_ + delay, *to, DeliverDatagram{std::move(datagram.bytes), nodes_[from].address});
}

void Simulation::open_stream(std::size_t from, const Transmit::OpenStream& open) {
  // The opener is recorded and indexed before the target is checked. That way fail_connection can
  // deliver Failed, and the opener's later close still finds the connection.
  const std::uint64_t id = next_connection_++;
  Connection& connection = connections_[id];
  connection.opener = from;
  connection.opener_life = nodes_[from].life;
  connection.opener_id = open.id;
  stream_index_[{from, connection.opener_life, open.id}] = id;
  const auto to = node_at(open.to);
  if (!to || !nodes_[*to].running || !linked(from, *to)) {
    fail_connection(id);
    return;
  }
  connection.accepted = true;
  connection.acceptor = *to;
  connection.acceptor_life = nodes_[*to].life;
  // Accepted ids carry ACCEPTED_STREAM_BIT and draw from one counter shared by every node.
  connection.acceptor_id = ACCEPTED_STREAM_BIT | next_accepted_++;
  stream_index_[{*to, connection.acceptor_life, connection.acceptor_id}] = id;
}

void Simulation::write_frame(std::size_t from, Transmit::StreamFrame frame) {
  traffic_.frames += 1;
  traffic_.frame_bytes += frame.bytes.size();
  const auto found = stream_index_.find({from, nodes_[from].life, frame.id});
  if (found == stream_index_.end()) return;
  const std::uint64_t id = found->second;
  Connection& connection = connections_.at(id);
  if (!connection.accepted) return;
  // Strips the length prefix, so the receiver is handed only the frame body.
  proto::ByteBuffer packet(frame.bytes.begin() + proto::FRAME_LENGTH_LEN, frame.bytes.end());
  const bool from_opener = from == connection.opener && frame.id == connection.opener_id;
  const std::size_t to = from_opener ? connection.acceptor : connection.opener;
  const std::uint64_t to_life = from_opener ? connection.acceptor_life : connection.opener_life;
  // Any frame from the acceptor marks the stream answered, and close_stream then sends the opener
  // no Ended.
  if (!from_opener) connection.answered = true;
  // A frame to a cut, stopped or restarted peer fails the connection if the opener sent it. A
  // frame from the acceptor is just dropped.
  if (!linked(from, to) || !nodes_[to].running || nodes_[to].life != to_life) {
    if (from_opener) fail_connection(id);
    return;
  }
  schedule_for(now_ + trip(from, to), to, to_life,
               DeliverStream{id, StreamResult{StreamResult::Frame{std::move(packet)}}, !from_opener});
}

void Simulation::close_stream(std::size_t from, StreamId stream) {
  const auto found = stream_index_.find({from, nodes_[from].life, stream});
  if (found == stream_index_.end()) return;
  const std::uint64_t id = found->second;
  stream_index_.erase(found);
  Connection& connection = connections_.at(id);
  // The accepted bit in the id tells which side closed.
  if (accepted_stream(stream)) {
    connection.acceptor_done = true;
    // Closed without an answer: the opener reads the end of the stream.
    if (!connection.answered && !connection.opener_done && nodes_[connection.opener].life == connection.opener_life) {
      schedule_for(now_ + trip(from, connection.opener), connection.opener, connection.opener_life,
                   DeliverStream{id, StreamResult{StreamResult::Ended{}}, true});
    }
  } else {
    connection.opener_done = true;
  }
  settle(id);
}

// Failed reaches the opener after a trip from the opener to itself, which is latency plus twice
// its own slow delay.
void Simulation::fail_connection(std::uint64_t id) {
  Connection& connection = connections_.at(id);
  if (connection.accepted) {
    stream_index_.erase({connection.acceptor, connection.acceptor_life, connection.acceptor_id});
  }
  connection.acceptor_done = true;
  if (connection.opener_done || nodes_[connection.opener].life != connection.opener_life) return;
  schedule_for(now_ + trip(connection.opener, connection.opener), connection.opener, connection.opener_life,
               DeliverStream{id, StreamResult{StreamResult::Failed{}}, true});
}

// A connection is forgotten only once both sides are done.
void Simulation::settle(std::uint64_t id) {
  const auto found = connections_.find(id);
  if (found != connections_.end() && found->second.opener_done && found->second.acceptor_done) {
    connections_.erase(found);
  }
}

void Simulation::crash(std::size_t index) {
  Node& node = nodes_[index];
  if (!node.running) return;
  node.running = false;
  // Bumping life makes every queued event and stream index entry of the old process stale.
  node.life += 1;
  // Streams the crashed core accepted and had not answered fail for their
  // openers, as a reset connection would.
  std::vector<std::uint64_t> broken;
  for (const auto& [id, connection] : connections_) {
    if (connection.accepted && connection.acceptor == index && !connection.acceptor_done) broken.push_back(id);
  }
  for (const std::uint64_t id : broken) fail_connection(id);
}

void Simulation::restart(std::size_t index) {
  crash(index);
  Node& node = nodes_[index];
  node.running = true;
  // The new epoch is EPOCH_BASE plus the current milliseconds plus one. For example, now_ of
  // 5'000'000'000 gives EPOCH_BASE + 5001. Resetting wake_due makes the flush schedule a fresh
  // wake unless the due time is 0.
  node.core = build_core(index, EPOCH_BASE + now_ / NANOS_PER_MILLI + 1);
  node.wake_due = 0;
  flush(index);
}

// Cuts every node inside side from every node outside it, leaving links within each group intact.
// heal removes these cuts and single ones alike.
void Simulation::partition(const std::vector<std::size_t>& side) {
  const std::set<std::size_t> inside(side.begin(), side.end());
  for (const std::size_t a : inside) {
    for (std::size_t b = 0; b < nodes_.size(); ++b) {
      if (!inside.contains(b)) cut(a, b);
    }
  }
}

void Simulation::cut(std::size_t a, std::size_t b) { cut_.insert(std::minmax(a, b)); }

void Simulation::heal() { cut_.clear(); }

// The delay is added to every trip that touches the node, in both directions.
void Simulation::set_slow(std::size_t node, std::uint64_t delay) { nodes_[node].slow = delay; }

}  // namespace quorvel::core::testing
