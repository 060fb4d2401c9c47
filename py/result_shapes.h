// The plain Python shapes in which members, events and counters reach
// Python: a member is a 6-tuple (name, address, state, incarnation,
// metadata dict, epoch), an event a 6-tuple whose slots are filled by kind,
// the counters a dict with "local_health" first. Every call builds new
// objects from a copy of the published view, so a result handed to Python
// never changes afterwards.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/member_table.h"
#include "net/event_hub.h"
#include "net/node_shared.h"
#include "py/py_ref.h"

namespace quorvel::py {

using MetaPairList = std::vector<std::pair<std::string, std::string>>;

struct PyMember {
  std::string name;
  std::string address;
  MetaPairList meta;
  std::uint32_t incarnation = 0;
  std::uint8_t state = 0;  // 0 alive, 1 suspect, 2 dead, 3 left
  std::uint64_t epoch = 0;
};

struct PyEvent {
  std::string_view kind;
  std::optional<PyMember> member;
  std::optional<MetaPairList> meta;
  std::optional<std::string> conflict_address;
  std::optional<std::uint64_t> lost;
  std::optional<std::pair<std::vector<std::uint8_t>, bool>> user_message;
};

PyMember py_member_from_view(core::MemberView view);
// Null with the exception set when an object cannot be built.
PyRef py_member_to_tuple(const PyMember& member);

PyEvent py_event_from_net_event(const net::NetEvent& event);
PyRef py_event_to_tuple(const PyEvent& event);

PyRef stats_dict(const net::StatsSnapshot& snapshot);

// A new str from UTF-8 that may hold bytes a peer sent: a bad byte is
// replaced rather than failing the whole result.
PyRef text_object(std::string_view text);

}  // namespace quorvel::py
