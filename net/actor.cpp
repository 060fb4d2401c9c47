#include "net/actor.h"

#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "core/core_request.h"
#include "core/datagram_intake.h"
#include "core/keyring_request.h"
#include "core/packet_clock.h"
#include "core/stream_request.h"
#include "core/tick.h"
#include "net/log.h"
#include "net/output_flush.h"
#include "net/sockets.h"

namespace quorvel::net {

namespace {

// The readiness waits of a sleeping actor. Each completion only clears its
// flag and ends the actor's sleep; the next pass does the work. The
// handlers run on the actor's strand, and the actor gives the strand up
// only while it sleeps or yields (between passes, and between the slices
// of a long drain), so a completion finds the actor asleep, yielding or
// gone. One that comes during a yield leaves `woken` set, and the next
// pass that would sleep looks again instead, so no wake-up is lost. Shared
// with the handlers, which may run after the actor has gone.
// One thing the actor waits on; armed while its wait is outstanding.
struct WaitSource {
  bool armed = false;
  asio::cancellation_signal cancel;
};

struct Readiness {
  bool woken = false;
  asio::steady_timer* sleep = nullptr;  // while the actor lives

  void wake() {
    woken = true;
    if (sleep != nullptr) sleep->cancel();
  }

  WaitSource udp;
  WaitSource listener;
  WaitSource commands;
  WaitSource notices;
  WaitSource rejoin;
};

std::error_code errno_code(int error) { return std::error_code(error, std::system_category()); }

// One datagram, when one is waiting and receiving is not paused.
bool receive_datagram(Actor& actor) {
  if (actor.recv_pause) return false;
  const int fd = actor.transport->udp.native_handle();
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, actor.recv_buffer.data(), actor.recv_buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0) {
      const std::optional<SocketAddr> sender = from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
      if (!sender || (actor.drop && actor.drop(*sender))) return true;
      core::on_datagram(actor.core, core_now(actor), *sender,
                        proto::Bytes(actor.recv_buffer.data(), static_cast<std::size_t>(n)));
      flush_outputs(actor, false);
      return true;
    }
    const int error = errno;
    // A refused or reset earlier send, or a signal: nothing to report.
    if (error == ECONNREFUSED || error == ECONNRESET || error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return false;
    QUORVEL_LOG(Level::Warn, ACTOR_LOG_TARGET, "receiving a datagram failed", {"error", errno_code(error).message()});
    actor.recv_pause = Clock::now() + RECV_PAUSE;
    return false;
  }
}

bool take_notice(Actor& actor) {
  RecvResult<ConnNotice> notice = actor.notices->try_pop();
  if (!notice) return false;
  on_stream_done(actor, std::move(*notice));
  return true;
}

// Datagrams and stream notices that are ready, up to `steps` steps; the
// number of steps that found something.
std::size_t drain(Actor& actor, std::size_t steps) {
  std::size_t taken = 0;
  while (taken < steps) {
    const bool datagram = receive_datagram(actor);
    const bool notice = take_notice(actor);
    if (!datagram && !notice) break;
    ++taken;
  }
  return taken;
}

bool accept_one(Actor& actor) {
  if (actor.accept_pause) return false;
  auto accepted = try_accept(actor.transport->listener);
  if (!accepted) {
    QUORVEL_LOG(Level::Warn, ACTOR_LOG_TARGET, "accepting a connection failed",
                {"error", accepted.error().message()});
    actor.accept_pause = Clock::now() + ACCEPT_PAUSE;
    return false;
  }
  if (!*accepted) return false;
  Accepted& conn = **accepted;
  if (actor.drop && actor.drop(conn.peer)) return true;  // closed with the socket

  const asio::ip::address ip = inbound_ip(to_ip_address(conn.peer));
  if (const std::optional<core::StreamId> victim =
          admit_inbound_conn(actor.open_inbound, ip, actor.inbound.max_inbound_streams_per_ip,
                             actor.inbound.max_inbound_streams)) {
    std::erase_if(actor.open_inbound, [&](const OpenInbound& open) { return open.id == *victim; });
    if (const auto entry = actor.streams.find(*victim); entry != actor.streams.end()) {
      actor.tasks->abort(entry->second.task);
      actor.streams.erase(entry);
    }
    QUORVEL_LOG(Level::Debug, ACTOR_LOG_TARGET, "too many inbound connections; dropped one",
                {"from", to_string(conn.peer)});
  }

  const core::StreamId id = actor.inbound_counter | core::ACCEPTED_STREAM_BIT;
  ++actor.inbound_counter;
  auto [frames, queue] = make_frame_queue();
  InboundGuard registration = register_inbound_conn(actor.budget, id, ip);
  const TaskSet::TaskId task =
      actor.tasks->spawn(inbound_conn_task(std::move(conn.socket), id, actor.limits, std::move(registration),
                                           actor.filter, std::move(queue), *actor.notice_sender));
  actor.streams.insert_or_assign(id, StreamEntry{task, std::move(frames)});
  actor.open_inbound.push_back(OpenInbound{id, ip});
  return true;
}

void file_rejoin(Actor& actor, const std::optional<RejoinRequest>& request) {
  if (!request) return;
  PendingReply pending;
  pending.kind = PendingReply::Kind::Rejoin;
  pending.alone = request->alone;
  actor.pending.insert_or_assign(request->request_id, std::move(pending));
  flush_outputs(actor, false);
}

enum class Taken : std::uint8_t { Nothing, One, Stop };

Taken take_command(Actor& actor, std::optional<ReplySlot<std::monostate>>& shutdown) {
  RecvResult<Command> taken = actor.commands->try_pop();
  if (!taken) return taken.error() == RecvError::Closed ? Taken::Stop : Taken::Nothing;
  Command& command = *taken;
  if (auto* stop = std::get_if<Command::Shutdown>(&command.value)) {
    shutdown.emplace(std::move(stop->reply));
    return Taken::Stop;
  }

  const std::uint64_t now = core_now(actor);
  PendingReply pending;
  bool keyring = false;
  std::uint64_t request_id = 0;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::Join>) {
          request_id = core::on_command(actor.core, now,
                                        core::CoreRequest{core::CoreRequest::Join{std::move(c.addrs)}});
          pending.kind = PendingReply::Kind::Join;
          pending.reply = std::move(c.reply);
        } else if constexpr (std::is_same_v<T, Command::Leave>) {
          request_id = core::on_command(actor.core, now, core::CoreRequest{core::CoreRequest::Leave{}});
          pending.reply = std::move(c.reply);
        } else if constexpr (std::is_same_v<T, Command::SetMeta>) {
          request_id =
              core::on_command(actor.core, now, core::CoreRequest{core::CoreRequest::SetMeta{std::move(c.meta)}});
          pending.reply = std::move(c.reply);
        } else if constexpr (std::is_same_v<T, Command::Send>) {
          request_id = core::on_command(
              actor.core, now,
              core::CoreRequest{core::CoreRequest::Send{std::move(c.to), c.epoch, std::move(c.data)}});
          pending.reply = std::move(c.reply);
        } else if constexpr (std::is_same_v<T, Command::Broadcast>) {
          request_id =
              core::on_command(actor.core, now, core::CoreRequest{core::CoreRequest::Broadcast{std::move(c.data)}});
          pending.reply = std::move(c.reply);
        } else if constexpr (std::is_same_v<T, Command::Keyring>) {
          core::KeyringRequest change =
              core::keyring_request(static_cast<core::KeyringOperation>(c.op), std::move(c.key));
          request_id = core::on_command(actor.core, now, std::move(change.request));
          pending.kind = PendingReply::Kind::Keyring;
          pending.key_id = change.key_id;
          pending.log_word = change.verb;
          pending.reply = std::move(c.reply);
          keyring = true;
        }
      },
      command.value);
  actor.pending.insert_or_assign(request_id, std::move(pending));
  // Readers and stream tasks see the new keys before the caller hears back.
  if (keyring) republish_keys(actor.core, *actor.shared, *actor.filter);
  flush_outputs(actor, false);
  return Taken::One;
}

bool take_rejoin(Actor& actor) {
  RecvResult<std::vector<SocketAddr>> addrs = actor.rejoin_receiver->try_pop();
  if (!addrs) return false;
  file_rejoin(actor, rejoin_push_pull(actor.core, actor.rejoin, core_now(actor), *addrs));
  return true;
}

void run_timers(Actor& actor) {
  const std::uint64_t now = core_now(actor);
  if (core::next_deadline(actor.core) <= now) {
    core::tick(actor.core, now);
    flush_outputs(actor, true);
  }
}

void rejoin_duty(Actor& actor) {
  const std::uint64_t now = core_now(actor);
  if (!actor.rejoin_deadline || now < *actor.rejoin_deadline) return;
  actor.rejoin_deadline =
      advance_rejoin_deadline(*actor.rejoin_deadline, now, std::max<std::uint64_t>(1, actor.rejoin_interval.as_nanos()));
  if (actor.rejoin.in_flight || actor.core.local.state == core::MemberState::Left) return;
  const bool all_literal =
      std::all_of(actor.seeds.begin(), actor.seeds.end(), [](const Seed& seed) { return seed.index() == 0; });
  if (all_literal) {
    std::vector<SocketAddr> addrs;
    for (const Seed& seed : actor.seeds) addrs.push_back(std::get<SocketAddr>(seed));
    file_rejoin(actor, rejoin_push_pull(actor.core, actor.rejoin, now, addrs));
    return;
  }
  actor.rejoin.in_flight = true;
  actor.rejoin.resolution = actor.tasks->spawn(rejoin_resolve_task(actor.seeds, *actor.rejoin_sender));
}

void clear_pauses(Actor& actor) {
  const Clock::time_point now = Clock::now();
  if (actor.accept_pause && *actor.accept_pause <= now) actor.accept_pause.reset();
  if (actor.recv_pause && *actor.recv_pause <= now) actor.recv_pause.reset();
}

void copy_counters(Actor& actor) {
  const std::uint32_t health = core::local_health(actor.core);
  if (actor.core.stats == actor.published_stats && actor.published_health == health) return;
  actor.published_stats = actor.core.stats;
  actor.published_health = health;
  actor.shared->set_stats(StatsSnapshot{actor.core.stats, health});
}

// When the actor must wake even without input.
Clock::time_point wake_at(const Actor& actor) {
  const Clock::time_point now = Clock::now();
  std::optional<std::uint64_t> due = core::next_deadline(actor.core);
  if (actor.rejoin_deadline) due = std::min(*due, *actor.rejoin_deadline);
  Clock::time_point at = now + IDLE_DEADLINE;
  const auto room = static_cast<std::uint64_t>((Clock::time_point::max() - actor.start).count());
  if (*due < room) at = std::min(at, actor.start + std::chrono::nanoseconds(*due));
  if (actor.accept_pause) at = std::min(at, *actor.accept_pause);
  if (actor.recv_pause) at = std::min(at, *actor.recv_pause);
  return at;
}

// Starts a source's wait unless it is outstanding already; the wait's end,
// however it comes, disarms the source and wakes the actor.
template <class StartWait>
void arm(const std::shared_ptr<Readiness>& ready, WaitSource Readiness::*source, const asio::any_io_executor& executor,
         StartWait start_wait) {
  WaitSource& waiting = (*ready).*source;
  if (waiting.armed) return;
  waiting.armed = true;
  start_wait(asio::bind_cancellation_slot(waiting.cancel.slot(), asio::bind_executor(executor, [ready, source](auto) {
                                            ((*ready).*source).armed = false;
                                            ready->wake();
                                          })));
}

void arm_waits(Actor& actor, const std::shared_ptr<Readiness>& ready, const asio::any_io_executor& executor) {
  if (!actor.recv_pause) {
    arm(ready, &Readiness::udp, executor, [&](auto handler) {
      actor.transport->udp.async_wait(asio::ip::udp::socket::wait_read, std::move(handler));
    });
  }
  if (!actor.accept_pause) {
    arm(ready, &Readiness::listener, executor, [&](auto handler) {
      actor.transport->listener.async_wait(asio::ip::tcp::acceptor::wait_read, std::move(handler));
    });
  }
  arm(ready, &Readiness::commands, executor,
      [&](auto handler) { actor.commands->async_wait_ready(std::move(handler)); });
  arm(ready, &Readiness::notices, executor, [&](auto handler) { actor.notices->async_wait_ready(std::move(handler)); });
  arm(ready, &Readiness::rejoin, executor,
      [&](auto handler) { actor.rejoin_receiver->async_wait_ready(std::move(handler)); });
}

void cancel_waits(Readiness& ready) {
  for (WaitSource* source : {&ready.udp, &ready.listener, &ready.commands, &ready.notices, &ready.rejoin}) {
    if (source->armed) source->cancel.emit(asio::cancellation_type::terminal);
  }
}

// The node's end: subscribers are told first, then everything is let go in
// an order in which nobody waits on something already gone. Commands still
// queued and replies still pending are dropped, so their callers see Closed.
void release_actor(std::unique_ptr<Actor> actor, CloseReason reason) {
  close_event_hub(actor->shared->events, reason);
  actor->transport.reset();
  actor->commands.reset();
  actor->notice_sender.reset();
  actor->notices.reset();
  actor->streams.clear();
  actor->open_inbound.clear();
  actor->budget.reset();
  actor->filter.reset();
  actor->tasks.reset();
  actor->pending.clear();
  actor->rejoin_sender.reset();
  actor->rejoin_receiver.reset();
  actor.reset();
}

}  // namespace

Actor::Actor(core::Core core_, std::optional<std::uint64_t> rejoin_deadline_, std::vector<Seed> seeds_,
             core::Duration rejoin_interval_, StreamLimits limits_, InboundLimits inbound_, Clock::time_point start_,
             std::shared_ptr<Transport> transport_, std::shared_ptr<NodeShared> shared_, Receiver<Command> commands_,
             std::shared_ptr<InboundBudget> budget_, std::shared_ptr<SharedFrameFilter> filter_,
             asio::any_io_executor executor)
    : shared(std::move(shared_)),
      core(std::move(core_)),
      transport(std::move(transport_)),
      commands(std::move(commands_)),
      budget(std::move(budget_)),
      filter(std::move(filter_)),
      tasks(std::make_unique<TaskSet>(std::move(executor))),
      seeds(std::move(seeds_)),
      rejoin_deadline(rejoin_deadline_),
      rejoin_interval(rejoin_interval_),
      limits(limits_),
      inbound(inbound_),
      start(start_) {
  auto [notice_tx, notice_rx] = make_notice_channel();
  notice_sender.emplace(std::move(notice_tx));
  notices.emplace(std::move(notice_rx));
  auto [rejoin_tx, rejoin_rx] = make_rejoin_channel();
  rejoin_sender.emplace(std::move(rejoin_tx));
  rejoin_receiver.emplace(std::move(rejoin_rx));
}

std::uint64_t core_time_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

std::uint64_t core_now(const Actor& actor) { return core_time_since(actor.start); }

void on_stream_done(Actor& actor, ConnNotice notice) {
  std::visit(
      [&](auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, ConnNotice::Rejected>) {
          core::count_open_failure(actor.core, body.code);
        } else if constexpr (std::is_same_v<T, ConnNotice::Closed>) {
          actor.streams.erase(notice.id);
          if (core::accepted_stream(notice.id)) {
            std::erase_if(actor.open_inbound, [&](const OpenInbound& open) { return open.id == notice.id; });
          }
        } else {
          core::StreamResult result;
          if constexpr (std::is_same_v<T, ConnNotice::Frame>) {
            result.value = core::StreamResult::Frame{std::move(body.bytes)};
          } else if constexpr (std::is_same_v<T, ConnNotice::Ended>) {
            result.value = core::StreamResult::Ended{};
          } else {
            result.value = core::StreamResult::Failed{};
          }
          core::on_stream_result(actor.core, core_now(actor), notice.id, std::move(result));
          flush_outputs(actor, false);
        }
      },
      notice.body);
}

asio::awaitable<void> actor_run(std::unique_ptr<Actor> actor) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto ready = std::make_shared<Readiness>();
  std::optional<ReplySlot<std::monostate>> shutdown;
  try {
    actor->recv_buffer.resize(RECV_BUFFER_SIZE);
    asio::steady_timer timer(executor);
    ready->sleep = &timer;
    for (;;) {
      // Up to DRAIN_LIMIT steps, in slices with a yield between them: a
      // full drain under a flood would otherwise keep everything else on
      // the worker waiting for thousands of datagrams at a time.
      bool worked = false;
      for (std::size_t drained = 0; drained < DRAIN_LIMIT; drained += DRAIN_SLICE) {
        const std::size_t taken = drain(*actor, std::min(DRAIN_SLICE, DRAIN_LIMIT - drained));
        worked = worked || taken > 0;
        if (taken < DRAIN_SLICE) break;
        co_await asio::post(executor, asio::use_awaitable);
      }
      worked = accept_one(*actor) || worked;
      const Taken command = take_command(*actor, shutdown);
      if (command == Taken::Stop) break;
      worked = command == Taken::One || worked;
      worked = take_rejoin(*actor) || worked;
      run_timers(*actor);
      rejoin_duty(*actor);
      clear_pauses(*actor);
      copy_counters(*actor);
      if (worked) {
        // Under a flood every pass finds work. A loop that went straight on
        // would hold the worker for as long as the flood lasts, and on a
        // one-thread runtime nothing else would run: stream tasks, other
        // nodes, posted handlers, callers waiting for replies. Queued
        // behind them, the next pass comes after everything already ready.
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }

      arm_waits(*actor, ready, executor);
      if (ready->woken) {
        ready->woken = false;
        continue;
      }
      timer.expires_at(wake_at(*actor));
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      ready->woken = false;
      // Aborted while asleep: end here rather than run another pass.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);
      }
    }
  } catch (...) {
    // Aborted (the handle was dropped) or failed: either way the core may
    // not be used again. Only an abort counts as a normal end.
    const std::exception_ptr error = std::current_exception();
    bool aborted = false;
    try {
      throw;
    } catch (const std::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    ready->sleep = nullptr;
    cancel_waits(*ready);
    release_actor(std::move(actor), aborted ? CloseReason::Normal : CloseReason::Failed);
    std::rethrow_exception(error);
  }
  ready->sleep = nullptr;
  cancel_waits(*ready);
  release_actor(std::move(actor), CloseReason::Normal);
  if (shutdown) shutdown->complete(std::monostate{});
}

}  // namespace quorvel::net
