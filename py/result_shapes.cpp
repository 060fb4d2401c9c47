/*
 * Turns member views, network events and counter snapshots into plain Python objects in two steps.
 * The first step (py_member_from_view, py_event_from_net_event) copies a C++ view into PyMember or
 * PyEvent and calls no Python API directly. The second step (py_member_to_tuple,
 * py_event_to_tuple, stats_dict) builds the tuples and dicts from that copy. Each builder returns
 * a null PyRef as soon as one object fails, and the PyRefs it already holds release the partial
 * objects. The stats keys are built once into an atomic slot and reused by every stats_dict call.
 */
#include "py/result_shapes.h"

#include <array>
#include <atomic>
#include <string>
#include <type_traits>
#include <variant>

#include "core/counters.h"
#include "proto/meta_tags.h"
#include "py/build_once.h"

namespace quorvel::py {

namespace {

// An empty list gives an empty dict, and a repeated key keeps its last value. On failure the
// result is null, with the exception left by the Python call that failed.
PyRef meta_dict(const MetaPairList& pairs) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [key, value] : pairs) {
    PyRef k = text_object(key);
    PyRef v = text_object(value);
    // PyDict_SetItem takes references of its own, so k and v are released at the end of each pass.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return {};
  }
  return dict;
}

// Indexed by event.kind(), so the order of these nine names must follow that index.
constexpr std::array<std::string_view, 9> EVENT_KINDS{
    "MemberJoined", "MemberSuspect", "MemberRecovered", "MemberDead", "MemberLeft",
    "MemberUpdated", "NameConflict", "UserMessage", "EventsLost",
};

}  // namespace

PyRef text_object(std::string_view text) {
  // The size is passed explicitly, so the view need not be null-terminated.
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyMember py_member_from_view(core::MemberView view) {
  PyMember member;
  member.name = std::move(view.name);
  member.address = view.address.to_string();
  member.meta = proto::decode_meta_pairs(view.meta);
  // The view arrived by value, so its encoded meta is dropped here once decoded.
  view.meta = {};
  member.incarnation = view.incarnation;
  // Stored as the enum's numeric value, 0 to 3 as listed in PyMember.
  member.state = static_cast<std::uint8_t>(view.state);
  member.epoch = view.epoch;
  return member;
}

PyRef py_member_to_tuple(const PyMember& member) {
  PyRef name = text_object(member.name);
  PyRef address = text_object(member.address);
  PyRef state = PyRef::steal(PyLong_FromUnsignedLong(member.state));
  PyRef incarnation = PyRef::steal(PyLong_FromUnsignedLong(member.incarnation));
  PyRef meta = meta_dict(member.meta);
  PyRef epoch = PyRef::steal(PyLong_FromUnsignedLongLong(member.epoch));
  // PyTuple_Pack takes its own reference to each element; the six PyRefs drop theirs on return.
  if (!name || !address || !state || !incarnation || !meta || !epoch) return {};
  return PyRef::steal(
      PyTuple_Pack(6, name.get(), address.get(), state.get(), incarnation.get(), meta.get(), epoch.get()));
}

PyEvent py_event_from_net_event(const net::NetEvent& event) {
  PyEvent out;
  out.kind = EVENT_KINDS[event.kind()];
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Only one branch is compiled for each alternative. EventsLost fills only `lost`, and
        // UserMessage takes its member from the sender.
        if constexpr (std::is_same_v<E, net::EventsLost>) {
          out.lost = e.lost;
        } else if constexpr (std::is_same_v<E, core::Notice::UserMessage>) {
          out.member = py_member_from_view(e.from);
          out.user_message.emplace(std::vector<std::uint8_t>(e.data.begin(), e.data.end()), e.broadcast);
        } else {
          out.member = py_member_from_view(e.member);
          if constexpr (std::is_same_v<E, core::Notice::MemberUpdated>) {
            // For MemberUpdated, `meta` carries the metadata from before the update; the member
            // itself carries the new one.
            out.meta = proto::decode_meta_pairs(e.previous_meta);
          } else if constexpr (std::is_same_v<E, core::Notice::NameConflict>) {
            out.conflict_address = e.other_address.to_string();
          }
        }
      },
      event.value);
  return out;
}

PyRef py_event_to_tuple(const PyEvent& event) {
  PyRef kind = text_object(event.kind);
  if (!kind) return {};
  // Fields the event kind does not fill become None. An EventsLost event gives ("EventsLost",
  // None, None, None, lost, None).
  PyRef member = event.member ? py_member_to_tuple(*event.member) : PyRef::borrow(Py_None);
  if (!member) return {};
  PyRef meta = event.meta ? meta_dict(*event.meta) : PyRef::borrow(Py_None);
  if (!meta) return {};
  PyRef conflict = event.conflict_address ? text_object(*event.conflict_address) : PyRef::borrow(Py_None);
  if (!conflict) return {};
  PyRef lost = event.lost ? PyRef::steal(PyLong_FromUnsignedLongLong(*event.lost)) : PyRef::borrow(Py_None);
  if (!lost) return {};
  PyRef message = PyRef::borrow(Py_None);
  if (event.user_message) {
    const auto& [data, broadcast] = *event.user_message;
    PyRef bytes = PyRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
    if (!bytes) return {};
    // The message slot is a 2-tuple (bytes, bool), where the bool is the broadcast flag.
    message = PyRef::steal(PyTuple_Pack(2, bytes.get(), broadcast ? Py_True : Py_False));
    if (!message) return {};
  }
  return PyRef::steal(PyTuple_Pack(6, kind.get(), member.get(), meta.get(), conflict.get(), lost.get(), message.get()));
}

namespace {

// Holds the shared key tuple once build_once has stored it; the tuple is never released.
std::atomic<PyObject*> stats_keys_slot{nullptr};

// The 27 keys as interned strs in dict order, made once: a stats() call
// then builds only the values and the dict.
PyObject* build_stats_keys() {
  // Slot 0 is the health key, and slots 1 to COUNTER_COUNT follow COUNTER_NAMES in order.
  PyRef keys = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(core::COUNTER_COUNT + 1)));
  if (!keys) return nullptr;
  for (std::size_t i = 0; i <= core::COUNTER_COUNT; ++i) {
    const std::string_view name = i == 0 ? core::LOCAL_HEALTH_NAME : core::COUNTER_NAMES[i - 1];
    PyObject* key = PyUnicode_InternFromString(std::string(name).c_str());
    if (key == nullptr) return nullptr;
    // PyTuple_SET_ITEM steals `key`, so no extra release is needed; on an early return, `keys`
    // drops the partly filled tuple.
    PyTuple_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(i), key);
  }
  // release() hands the only reference to the slot.
  return keys.release();
}

}  // namespace

PyRef stats_dict(const net::StatsSnapshot& snapshot) {
  PyObject* keys = build_once(stats_keys_slot, build_stats_keys);
  if (keys == nullptr) return {};
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef health = PyRef::steal(PyLong_FromUnsignedLong(snapshot.local_health));
  // The health value goes in first, so it leads the dict's insertion order.
  if (!health || PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(keys, 0), health.get()) < 0) return {};
  const auto values = core::counter_values(snapshot.counters);
  for (std::size_t i = 0; i < core::COUNTER_COUNT; ++i) {
    PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(values[i]));
    // values[i] pairs with key i + 1 because slot 0 belongs to health. For example, counter 0 uses
    // key 1.
    if (!value || PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(keys, static_cast<Py_ssize_t>(i + 1)), value.get()) < 0) {
      return {};
    }
  }
  return dict;
}

}  // namespace quorvel::py
