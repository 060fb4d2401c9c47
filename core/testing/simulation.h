// Test-only: a deterministic discrete-event simulation of a whole cluster.
//
// Every node is a real `Core` driven only through its entry points: it is
// ticked at its own `next_deadline`, and the datagrams and stream frames it
// queues are delivered to the core at the destination address after a
// per-link latency. Faults are part of the network model: loss,
// duplication, reordering, links cut by partitions, slow members, crashes
// and restarts. One seeded generator draws every random choice of the
// network, and events at the same instant run in the order they were
// scheduled, so a seed replays a run event for event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/core.h"
#include "core/core_request.h"
#include "core/rng.h"
#include "core/stream_request.h"

namespace quorvel::core::testing {

struct LinkModel {
  std::uint64_t latency_min = 200'000;           // ns, the fixed part of one trip
  std::uint64_t latency_mean_extra = 300'000;    // ns, mean of an exponential tail on top
  double loss = 0;       // datagrams only; streams are reliable
  double duplicate = 0;  // datagrams delivered twice
  double reorder = 0;    // datagrams held back by `reorder_delay` more
  std::uint64_t reorder_delay = 5'000'000;
};

struct SimulationOptions {
  std::uint64_t seed = 1;
  bool keyed = true;
  LinkModel link;
  // The settings of every core (by default the LAN preset).
  std::function<CoreConfig(bool keyed)> settings;
};

// Bytes and packets handed to the network by all nodes.
struct Traffic {
  std::uint64_t datagrams = 0;
  std::uint64_t datagram_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t frame_bytes = 0;
};

class Simulation {
 public:
  // `node` is the index of the node that queued the notice.
  using NoticeObserver = std::function<void(std::uint64_t now, std::size_t node, const Notice& notice)>;

  explicit Simulation(SimulationOptions options);

  // A running node with an empty table, at 10.x.y.z:7946 by its index.
  std::size_t add_node(const std::string& name);
  // Every running node knows every other one as Alive, as a finished join
  // leaves them, without the notices and gossip of the join itself.
  void introduce_all();

  std::uint64_t command(std::size_t node, CoreRequest request);
  std::uint64_t join(std::size_t node, const std::vector<std::size_t>& seeds);

  void run_until(std::uint64_t time);
  void run_for(std::uint64_t duration) { run_until(now_ + duration); }

  // The node stops: no tick, no delivery; its open streams fail for peers.
  void crash(std::size_t node);
  // A new core with the same name and address and a later epoch, with an
  // empty table (join it to be seen).
  void restart(std::size_t node);

  // Cuts every link between `side` and the other nodes; heal() mends all.
  void partition(const std::vector<std::size_t>& side);
  void cut(std::size_t a, std::size_t b);
  void heal();
  // Every datagram and frame to or from the node takes `delay` longer.
  void set_slow(std::size_t node, std::uint64_t delay);
  // The model of every link without one of its own.
  void set_link(const LinkModel& link) { link_ = link; }
  // The model of the link between a and b, both ways.
  void set_link(std::size_t a, std::size_t b, const LinkModel& link) { links_[std::minmax(a, b)] = link; }

  std::size_t size() const { return nodes_.size(); }
  std::size_t index_of(const std::string& name) const;
  const std::string& name(std::size_t node) const { return nodes_[node].name; }
  Core& core(std::size_t node) { return *nodes_[node].core; }
  const Core& core(std::size_t node) const { return *nodes_[node].core; }
  bool running(std::size_t node) const { return nodes_[node].running; }
  std::uint64_t now() const { return now_; }
  std::uint64_t events_run() const { return events_run_; }
  const Traffic& traffic() const { return traffic_; }

  void on_notice(NoticeObserver observer) { observer_ = std::move(observer); }
  // Run after every event; a test checks its properties there.
  void after_event(std::function<void()> check) { after_event_ = std::move(check); }

 private:
  struct Node {
    std::string name;
    proto::SocketAddress address;
    std::unique_ptr<Core> core;
    bool running = true;
    std::uint64_t life = 0;        // bumped by crash and restart: events for an old life are dropped
    std::uint64_t wake_due = 0;    // the tick scheduled for this life
    std::uint64_t wake_token = 0;  // only the latest scheduled tick runs
    std::uint64_t slow = 0;
  };

  // A stream between the core that opened it and the core it reached.
  struct Connection {
    std::size_t opener = 0;
    std::uint64_t opener_life = 0;
    StreamId opener_id = 0;
    std::size_t acceptor = 0;
    std::uint64_t acceptor_life = 0;
    StreamId acceptor_id = 0;
    bool accepted = false;  // the connection reached a running core
    bool answered = false;  // the acceptor wrote its frame
    bool opener_done = false;
    bool acceptor_done = false;
  };

  struct Wake {
    std::uint64_t token = 0;
  };
  struct DeliverDatagram {
    proto::ByteBuffer bytes;
    proto::SocketAddress from;
  };
  struct DeliverStream {
    std::uint64_t connection = 0;
    StreamResult result;
    bool to_opener = false;
  };
  using Payload = std::variant<Wake, DeliverDatagram, DeliverStream>;
  // The queue orders small records; payloads wait in `payloads_`.
  struct Event {
    std::uint64_t time = 0;
    std::uint64_t order = 0;
    std::size_t node = 0;
    std::uint64_t life = 0;
    std::size_t slot = 0;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.time != b.time ? a.time > b.time : a.order > b.order;
    }
  };

  std::unique_ptr<Core> build_core(std::size_t node, std::uint64_t epoch);
  void schedule(std::uint64_t time, std::size_t node, Payload what);
  void schedule_for(std::uint64_t time, std::size_t node, std::uint64_t life, Payload what);
  void run_event(const Event& event, Payload what);
  // Drains the node's output queues into the network and reschedules its tick.
  void flush(std::size_t node, bool after_tick = false);
  void send_datagram(std::size_t from, Transmit::Datagram datagram);
  void open_stream(std::size_t from, const Transmit::OpenStream& open);
  void write_frame(std::size_t from, Transmit::StreamFrame frame);
  void close_stream(std::size_t from, StreamId id);
  void fail_connection(std::uint64_t id);
  void settle(std::uint64_t id);
  const LinkModel& link(std::size_t a, std::size_t b) const;
  std::uint64_t trip(std::size_t a, std::size_t b);
  double uniform();
  bool linked(std::size_t a, std::size_t b) const;
  std::optional<std::size_t> node_at(const proto::SocketAddress& address) const;

  SimulationOptions options_;
  LinkModel link_;
  Xoshiro256StarStar rng_;
  std::uint64_t now_ = 1'000'000'000;
  std::uint64_t next_order_ = 0;
  std::uint64_t events_run_ = 0;
  std::priority_queue<Event, std::vector<Event>, Later> queue_;
  std::vector<Payload> payloads_;
  std::vector<std::size_t> free_slots_;
  std::vector<Node> nodes_;
  std::map<proto::SocketAddress, std::size_t, AddressLess> by_address_;
  std::set<std::pair<std::size_t, std::size_t>> cut_;
  std::map<std::pair<std::size_t, std::size_t>, LinkModel> links_;
  std::map<std::uint64_t, Connection> connections_;
  // (node, life, the node's id of the stream) -> connection
  std::map<std::tuple<std::size_t, std::uint64_t, StreamId>, std::uint64_t> stream_index_;
  std::uint64_t next_connection_ = 0;
  std::uint64_t next_accepted_ = 0;
  Traffic traffic_;
  NoticeObserver observer_;
  std::function<void()> after_event_;
};

}  // namespace quorvel::core::testing
