// Drives one core through a fuzzer-chosen sequence of requests, stream
// results (frames a peer sealed or sent in plaintext, ends and failures),
// received user data, members learned and clock steps, and checks after
// every step the invariants that tie requests, streams and user batches
// together. At the end time runs on until every request must have been
// answered, and each must have been answered exactly once.
//
// Input: one byte of set-up (bit 0: keyed), then operations, each an
// opcode byte followed by the bytes it reads; a short read gives zeros.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/alive_merge.h"
#include "core/core.h"
#include "core/core_request.h"
#include "core/gossip_round.h"
#include "core/join.h"
#include "core/keyring_request.h"
#include "core/packet_clock.h"
#include "core/stream_frames.h"
#include "core/stream_request.h"
#include "core/suspicion.h"
#include "core/testing/core_testing.h"
#include "core/user_messages.h"

namespace {

using namespace quorvel;
using namespace quorvel::core;
using namespace quorvel::core::testing;

// Clock values are nanoseconds: advance(SECOND) moves now_ by one second, and case 11 turns a u16
// into that many milliseconds.
constexpr std::uint64_t SECOND = 1'000'000'000;
// Epochs are BASE_EPOCH plus the member's index in NAMES, so peer "b" has BASE_EPOCH + 1; a fuzzed
// epoch is either that value or 0.
constexpr std::uint64_t BASE_EPOCH = 1'700'000'000'000;
// Index i pairs with address_of(i), so a name and its address always match unless a step
// deliberately mixes them.
const std::array<const char*, 5> NAMES{"node-a", "b", "c", "d", "e"};  // node-a is the core itself
// Keyring requests and the peer's key installs draw from the same three fills, so the peer may
// seal with a key the core holds or lacks.
const std::array<std::uint8_t, 3> KEY_FILLS{0x11, 0x22, 0x33};

// A broken expectation stops the run with a trap, which the fuzzer reports as a crash.
void check(bool holds) {
  if (!holds) __builtin_trap();
}

// Past the end of the input every read yields 0, so an operation never fails for lack of bytes;
// done() ends the run loop.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  template <class T>
  const T& pick(const auto& options) {
    return options[byte() % options.size()];
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

SocketAddress address_of(std::size_t index) {
  return SocketAddress::v4({10, 0, 0, static_cast<std::uint8_t>(index + 1)}, 7946);
}

// Holds the core under test and a second core, peer "b", used only to seal frames, plus what the
// fuzzer expects: the clock, the next request id and the ids already answered.
class Session {
 public:
  // Members are initialised in declaration order, so keyed_ is set before either core is built.
  explicit Session(bool keyed) : keyed_(keyed), core_(make_core(keyed)), peer_(make_peer(keyed)) {}

  // drain must run before check_invariants, because the pending-join check compares against
  // answered_, which drain fills from this step's replies.
  void run(Reader& in) {
    while (!in.done()) {
      step(in);
      drain();
      check_invariants();
    }
    settle();
  }

 private:
  // The core starts at 5 * SECOND, the same value now_ starts from.
  static Core make_core(bool keyed) {
    CoreConfig config = lan_config(keyed);
    // Small enough that a few large messages fill the waiting room.
    config.max_stream_frame = 40'000;
    // Case 4 sends up to 8,999 bytes, so some sends exceed this limit.
    config.max_user_message = 8'000;
    return test_core(std::move(config), 5 * SECOND, 42);
  }

  // The peer is "b" at address_of(1) with epoch BASE_EPOCH + 1, and its random bytes differ from
  // TEST_RANDOM in the first byte; a failed construction traps.
  static Core make_peer(bool keyed) {
    CoreIdentity identity = test_identity("b");
    identity.address = address_of(1);
    identity.epoch = BASE_EPOCH + 1;
    std::array<std::uint8_t, CORE_RANDOM_LEN> random = TEST_RANDOM;
    random[0] = 0xb;
    auto peer = new_core(lan_config(keyed), std::move(identity), 5 * SECOND, 7, random);
    if (!peer) __builtin_trap();
    return std::move(*peer);
  }

  // Ids must come out consecutively from 0, so next_id_ counts every request, and settle compares
  // that count with the replies.
  std::uint64_t request(CoreRequest request) {
    const std::uint64_t id = on_command(core_, now_, std::move(request));
    check(id == next_id_++);
    return id;
  }

  // A stream id to report on: one of ours (open or not) or an accepted one.
  StreamId stream_id(Reader& in) {
    const std::uint8_t choice = in.byte();
    if ((choice & 0x80) != 0) return ACCEPTED_STREAM_BIT | (choice & 0x0f);
    if (!core_.stream_requests.empty() && (choice & 0x40) == 0) {
      auto it = core_.stream_requests.begin();
      std::advance(it, choice % core_.stream_requests.size());
      return it->first;
    }
    return choice % (core_.next_stream_id + 1);
  }

  // A frame the peer seals with its own clock moved by a chosen amount.
  proto::ByteBuffer peer_frame(Reader& in) {
    const std::uint8_t how = in.byte();
    if ((how & 0x0f) == 0x0f) {
      proto::ByteBuffer raw(in.byte());
      for (auto& byte : raw) byte = in.byte();
      return raw;
    }
    // The u16 is read as signed seconds: 0xFFFF gives -1000 ms, and the range is -32,768,000 to
    // 32,767,000 ms; saturation keeps the peer's clock within u64.
    const std::int64_t shift_ms = static_cast<std::int16_t>(in.u16()) * 1000;
    peer_.packet_clock_ms = shift_ms < 0 ? saturating_sub(core_.packet_clock_ms, static_cast<std::uint64_t>(-shift_ms))
                                         : saturating_add(core_.packet_clock_ms, static_cast<std::uint64_t>(shift_ms));
    // Only in keyed sessions, with bit 4 set; the install's result is ignored.
    if (keyed_ && (how & 0x10) != 0) {
      (void)proto::keyring_install(peer_.wire, test_key(KEY_FILLS[in.byte() % KEY_FILLS.size()]));
    }

    // One list per push-pull message: each message borrows its own.
    std::deque<std::vector<proto::PushPullEntry>> entry_lists;
    std::vector<proto::WireMessage> messages;
    static const proto::ByteBuffer data(40, 'u');
    static const proto::ByteBuffer meta{0x01, 0x02};
    // One to three messages per frame.
    const std::size_t count = 1 + in.byte() % 3;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t who = in.byte() % NAMES.size();
      const std::uint64_t epoch = (in.byte() & 1) ? BASE_EPOCH + who : 0;
      // Incarnations stay within 0 to 3.
      const proto::MemberRecord record{.incarnation = in.byte() % 4u,
                                       .name = NAMES[who],
                                       .address = address_of(who),
                                       .meta = meta,
                                       .version_min = 1,
                                       .version_max = 1,
                                       .epoch = epoch};
      // Values 5 and 6 both give Alive, so Alive is drawn twice as often as each other kind.
      switch (in.byte() % 7) {
        case 0: {
          // emplace_back on a deque keeps earlier lists in place, so spans taken for previous
          // messages stay valid.
          std::vector<proto::PushPullEntry>& entries = entry_lists.emplace_back();
          // The bound reads a fresh byte at every test, so the entry count is decided as the loop
          // runs; at least one entry is always added, and zeros from a short read stop after one.
          for (std::size_t e = 0; e < 1 + in.byte() % 4u; ++e) {
            proto::MemberRecord entry = record;
            const std::size_t other = in.byte() % NAMES.size();
            entry.name = NAMES[other];
            entry.address = address_of(other);
            entries.push_back({entry, static_cast<MemberState>(in.byte() % 4)});
          }
          messages.push_back(proto::PushPullState{.join = (in.byte() & 1) != 0, .entries = std::span(entries)});
          break;
        }
        case 1:
          messages.push_back(proto::Ack{in.byte()});
          break;
        case 2:
          // A ping from "b" aimed at the chosen member.
          messages.push_back(proto::Ping{.seq = in.byte(), .target = NAMES[who], .source = "b", .source_address = address_of(1)});
          break;
        case 3:
          messages.push_back(proto::UserSend{.to = NAMES[who], .to_epoch = epoch, .from = "b", .from_epoch = 0, .data = data});
          break;
        case 4:
          messages.push_back(proto::UserBroadcast{.origin = NAMES[who], .origin_epoch = epoch, .seq = in.byte(), .data = data});
          break;
        default:
          messages.push_back(proto::Alive{record});
          break;
      }
    }
    // Emptied so that back() below is the frame this send queues.
    peer_.transmit_queue.clear();
    // When the peer cannot build the frame, an empty buffer is delivered instead.
    if (!send_stream_frame(peer_, 0, messages)) return {};
    // The first four bytes of the queued frame are dropped, and only the bytes after them reach
    // the core.
    auto& frame = std::get<Transmit::StreamFrame>(peer_.transmit_queue.back().value);
    return proto::ByteBuffer(frame.bytes.begin() + 4, frame.bytes.end());
  }

  void step(Reader& in) {
    // Opcodes 8 and 9 both deliver frames, and 12 falls to the default, so thirteen values cover
    // twelve actions.
    switch (in.byte() % 13) {
      case 0: {
        std::vector<SocketAddress> addresses;
        // Zero to three addresses, each index 0 to 7.
        for (std::size_t i = 0, n = in.byte() % 4u; i < n; ++i) {
          // Index 7 is an address where nobody listens; 0 is our own.
          addresses.push_back(address_of(in.byte() % 8u));
        }
        request(CoreRequest{CoreRequest::Join{std::move(addresses)}});
        break;
      }
      case 1:
        request(CoreRequest{CoreRequest::Leave{}});
        break;
      case 2:
        // Meta sizes range from 0 to 599 bytes.
        request(CoreRequest{CoreRequest::SetMeta{proto::ByteBuffer(in.u16() % 600u, 0)}});
        break;
      case 3: {
        const auto operation = static_cast<KeyringOperation>(in.byte() % 3);
        request(keyring_request(operation, test_key(KEY_FILLS[in.byte() % KEY_FILLS.size()])).request);
        break;
      }
      case 4: {
        const std::size_t who = in.byte() % NAMES.size();
        const std::uint64_t epoch = (in.byte() & 1) ? BASE_EPOCH + who : 0;
        // Payloads range from 0 to 8,999 bytes.
        request(CoreRequest{CoreRequest::Send{NAMES[who], epoch, proto::ByteBuffer(in.u16() % 9000u, 's')}});
        break;
      }
      case 5:
        // Broadcasts range from 8 to 263 bytes.
        request(CoreRequest{CoreRequest::Broadcast{proto::ByteBuffer(in.byte() + 8u, 'c')}});
        break;
      case 6:
        on_stream_result(core_, now_, stream_id(in), StreamResult{StreamResult::Ended{}});
        break;
      case 7:
        on_stream_result(core_, now_, stream_id(in), StreamResult{StreamResult::Failed{}});
        break;
      case 8:
      case 9: {
        // Read into a local first: argument evaluation order is unspecified, and the stream id
        // must take its bytes before the frame does.
        const StreamId id = stream_id(in);
        on_stream_result(core_, now_, id, StreamResult{StreamResult::Frame{peer_frame(in)}});
        break;
      }
      case 10: {
        // A member learned, or one that changes its state.
        const std::size_t who = 1 + in.byte() % (NAMES.size() - 1);
        const std::uint8_t what = in.byte();
        const auto found = core_.table.members.find(NAMES[who]);
        // A Dead is sent only for a known member, one value in four, and carries that member's own
        // incarnation and epoch; the accuser is either the member itself or "c".
        if (found != core_.table.members.end() && (what & 3) == 0) {
          on_dead(core_, now_,
                  proto::Dead{.incarnation = found->second.incarnation,
                              .member = NAMES[who],
                              .accuser = (what & 4) ? NAMES[who] : "c",
                              .epoch = found->second.epoch});
        } else {
          std::size_t budget = 8;
          merge_alive(core_, now_,
                      proto::MemberRecord{.incarnation = static_cast<std::uint32_t>(what >> 2),
                                          .name = NAMES[who],
                                          .address = address_of(who),
                                          .meta = {},
                                          .version_min = 1,
                                          .version_max = 1,
                                          .epoch = BASE_EPOCH + who + ((what & 2) ? 1 : 0)},
                      budget);
        }
        break;
      }
      case 11:
        // Up to about 65.5 seconds, one millisecond per unit.
        advance(in.u16() * 1'000'000ull);
        break;
      default:
        // Up to 25.5 seconds in 100 ms steps.
        advance(in.byte() * 100'000'000ull);
        break;
    }
  }

  // The duties of a tick that requests and streams depend on.
  void advance(std::uint64_t by) {
    now_ += by;
    advance_clock(core_, now_);
    expire_suspicions(core_, now_);
    expire_stream_requests(core_, now_);
    retry_joins(core_, now_);
    // gossip_round returns at once, with no random draw, when both queues are empty.
    gossip_round(core_, now_);
    check_leave_done(core_);
  }

  // Transmits are dropped undelivered. Each reply must carry an id already issued, and insert
  // fails on a second reply to the same id.
  void drain() {
    core_.transmit_queue.clear();
    for (const Notice& notice : core_.notice_queue) {
      if (const auto* reply = std::get_if<Notice::Reply>(&notice.value)) {
        check(reply->request_id < next_id_);
        check(answered_.insert(reply->request_id).second);
      }
    }
    core_.notice_queue.clear();
  }

  void check_invariants() const {
    std::uint64_t waiting = 0;
    for (const auto& [name, batch] : core_.user_batches) {
      // The waiting bytes of every batch must sum to queued_user_bytes, which may not exceed
      // max_stream_frame (40,000 here).
      for (const PendingUserMessage& message : batch.waiting) waiting += message.data.size();
      // A batch exists only while a stream of it is in flight.
      check(batch.in_flight.has_value());
      const auto request = core_.user_requests.find(*batch.in_flight);
      check(request != core_.user_requests.end() && request->second.member == name);
    }
    check(waiting == core_.queued_user_bytes);
    check(core_.queued_user_bytes <= core_.core_config.max_stream_frame);
    // Each user request is also an open stream request of the UserSend kind.
    for (const auto& [id, request] : core_.user_requests) {
      const auto stream = core_.stream_requests.find(id);
      check(stream != core_.stream_requests.end());
      check(std::holds_alternative<RequestKind::UserSend>(stream->second.kind.value));
    }
    for (const auto& [id, request] : core_.stream_requests) {
      // Open stream requests are always our own ids, below next_stream_id.
      check(!accepted_stream(id) && id < core_.next_stream_id);
      if (const auto* join = std::get_if<RequestKind::Join>(&request.kind.value)) {
        const auto pending = core_.pending_joins.find(join->request_id);
        if (pending != core_.pending_joins.end()) {
          check(pending->second.targets.at(join->target).state == JoinTargetState::InFlight);
        }
      }
    }
    // A pending join is never left with nothing that could settle it.
    for (const auto& [id, join] : core_.pending_joins) {
      check(!answered_.contains(id));
      std::size_t in_flight = 0;
      std::size_t retrying = 0;
      std::size_t answered = 0;
      for (std::size_t index = 0; index < join.targets.size(); ++index) {
        const JoinTarget& target = join.targets[index];
        if (target.state == JoinTargetState::InFlight) {
          ++in_flight;
          const bool has_stream = std::any_of(core_.stream_requests.begin(), core_.stream_requests.end(), [&](const auto& r) {
            const auto* kind = std::get_if<RequestKind::Join>(&r.second.kind.value);
            return kind && kind->request_id == id && kind->target == index;
          });
          check(has_stream);
        }
        retrying += target.state == JoinTargetState::RetryDue;
        answered += target.state == JoinTargetState::Answered;
        check(target.attempts <= core_.core_config.join_retries);
      }
      check(answered == join.answered);
      // A join with one GivenUp and one RetryDue target passes; one with every target GivenUp, or
      // with answers and nothing in flight, fails, since on_join_attempt would have replied.
      check(in_flight > 0 || (answered == 0 && retrying > 0));
    }
    // A pending leave requires the local member to be in the Left state.
    if (core_.pending_leave) check(core_.local.state == MemberState::Left);
  }

  // Time runs on until every stream has timed out, every join retry has
  // run and our departure has been told enough: then every request has
  // its one reply.
  void settle() {
    // Four hundred one-second ticks, 400 seconds of clock time after the last input.
    for (int round = 0; round < 400; ++round) {
      advance(SECOND);
      drain();
      check_invariants();
    }
    check(core_.pending_joins.empty());
    check(core_.stream_requests.empty());
    check(core_.user_batches.empty() && core_.queued_user_bytes == 0);
    check(!core_.pending_leave);
    // Replies are unique ids below next_id_, so equal counts mean every request got exactly one.
    check(answered_.size() == next_id_);
  }

  bool keyed_;
  Core core_;
  Core peer_;
  // Matches the start time given to make_core.
  std::uint64_t now_ = 5 * SECOND;
  std::uint64_t next_id_ = 0;
  std::set<std::uint64_t> answered_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(std::span(data, size));
  Session session((in.byte() & 1) != 0);
  session.run(in);
  return 0;
}
