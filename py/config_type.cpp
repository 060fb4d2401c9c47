/*
 * Defines the frozen Python Config type over a net::Config record. Keywords are applied one by one
 * through a single table that maps each field name to a typed pointer into a record, and a visitor
 * converts the Python value into that pointer's kind, or reads it back out. The constructor, the
 * lan, wan and local class methods and replace all start from a preset or a copy, apply the
 * keywords, validate the whole record and only then wrap it. No method here changes a record once
 * its object exists. Attribute reads fall back from the type's own members to the field table, and
 * keys can be written but never read.
 */
#include "py/config_type.h"

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/node_identity.h"
#include "net/validate_config.h"
#include "proto/white_space.h"
#include "py/build_once.h"
#include "py/errors.h"
#include "py/extract.h"
#include "py/py_ref.h"

namespace quorvel::py {

namespace {

using core::Duration;
using net::Config;

// The object layout: the Python header, then the owning pointer to the record. The Python
// allocator runs no C++ constructors or destructors, so new_config_object builds the pointer in
// place and config_dealloc destroys it by hand.
struct ConfigObject {
  PyObject_HEAD
  // Built before the object is handed out and never changed after.
  std::unique_ptr<Config> record;
};

// Valid only for objects of the Config type; nothing is checked here.
ConfigObject* as_config(PyObject* object) { return reinterpret_cast<ConfigObject*>(object); }

// What a field holds, by kind; the pointer type selects the conversion.
struct NameSlot {
  // Wrapped, rather than a bare string pointer, so the name gets its own conversion: None draws a
  // default node name, and the value always reads back as a str.
  std::string* value;
};
// Marks key_ids, which has no storage of its own: it is read from the record's keys and refused as
// a keyword.
struct KeyIdsSlot {};
using Slot = std::variant<NameSlot, proto::ByteBuffer*, net::SocketAddr*, std::optional<net::SocketAddr>*,
                          std::vector<net::Seed>*, std::vector<proto::Key>*, net::MetaPairs*, Duration*, bool*,
                          std::uint64_t*, std::uint32_t*, std::optional<std::uint64_t>*, KeyIdsSlot>;

// One table row: the keyword and attribute name, and a function that points a slot into a given
// record, so the same table serves writing into a fresh record and reading from a built one.
struct Field {
  std::string_view name;
  Slot (*slot)(Config&);
};

// Every field in CONFIG_FIELD_NAMES order, then the write-only `keys`.
constexpr std::array<Field, net::CONFIG_FIELD_COUNT + 1> FIELDS{{
    {"name", [](Config& c) -> Slot { return NameSlot{&c.name}; }},
    {"bind", [](Config& c) -> Slot { return &c.bind; }},
    {"advertise", [](Config& c) -> Slot { return &c.advertise; }},
    {"cluster", [](Config& c) -> Slot { return &c.core.cluster; }},
    {"seeds", [](Config& c) -> Slot { return &c.seeds; }},
    {"resolve_timeout", [](Config& c) -> Slot { return &c.resolve_timeout; }},
    {"meta", [](Config& c) -> Slot { return &c.meta; }},
    {"key_ids", [](Config&) -> Slot { return KeyIdsSlot{}; }},
    {"insecure_plaintext", [](Config& c) -> Slot { return &c.insecure_plaintext; }},
    {"probe_interval", [](Config& c) -> Slot { return &c.core.probe_interval; }},
    {"probe_timeout", [](Config& c) -> Slot { return &c.core.probe_timeout; }},
    {"indirect_checks", [](Config& c) -> Slot { return &c.core.indirect_checks; }},
    {"tcp_fallback_ping", [](Config& c) -> Slot { return &c.core.tcp_fallback_ping; }},
    {"suspicion_mult", [](Config& c) -> Slot { return &c.core.suspicion_mult; }},
    {"suspicion_max_mult", [](Config& c) -> Slot { return &c.core.suspicion_max_mult; }},
    {"expected_confirmations", [](Config& c) -> Slot { return &c.core.expected_confirmations; }},
    {"awareness_max", [](Config& c) -> Slot { return &c.core.awareness_max; }},
    {"local_health", [](Config& c) -> Slot { return &c.core.local_health; }},
    {"nacks", [](Config& c) -> Slot { return &c.core.nacks; }},
    {"dynamic_suspicion", [](Config& c) -> Slot { return &c.core.dynamic_suspicion; }},
    {"buddy_system", [](Config& c) -> Slot { return &c.core.buddy_system; }},
    {"dead_reclaim", [](Config& c) -> Slot { return &c.core.dead_reclaim; }},
    {"gossip_interval", [](Config& c) -> Slot { return &c.core.gossip_interval; }},
    {"gossip_nodes", [](Config& c) -> Slot { return &c.core.gossip_nodes; }},
    {"gossip_to_the_dead", [](Config& c) -> Slot { return &c.core.gossip_to_the_dead; }},
    {"retransmit_mult", [](Config& c) -> Slot { return &c.core.retransmit_mult; }},
    {"push_pull_interval", [](Config& c) -> Slot { return &c.core.push_pull_interval; }},
    {"reconnect_interval", [](Config& c) -> Slot { return &c.core.reconnect_interval; }},
    {"rejoin_interval", [](Config& c) -> Slot { return &c.core.rejoin_interval; }},
    {"udp_max_payload", [](Config& c) -> Slot { return &c.core.udp_max_payload; }},
    {"max_stream_frame", [](Config& c) -> Slot { return &c.core.max_stream_frame; }},
    {"max_meta_bytes", [](Config& c) -> Slot { return &c.core.max_meta_bytes; }},
    {"tcp_timeout", [](Config& c) -> Slot { return &c.core.tcp_timeout; }},
    {"tcp_header_timeout", [](Config& c) -> Slot { return &c.tcp_header_timeout; }},
    {"max_inbound_streams", [](Config& c) -> Slot { return &c.max_inbound_streams; }},
    {"max_inbound_streams_per_ip", [](Config& c) -> Slot { return &c.max_inbound_streams_per_ip; }},
    {"max_inbound_bytes_per_ip", [](Config& c) -> Slot { return &c.max_inbound_bytes_per_ip; }},
    {"join_retries", [](Config& c) -> Slot { return &c.core.join_retries; }},
    {"max_members", [](Config& c) -> Slot { return &c.core.max_members; }},
    {"max_new_members_per_packet", [](Config& c) -> Slot { return &c.core.max_new_members_per_packet; }},
    {"max_user_message", [](Config& c) -> Slot { return &c.core.max_user_message; }},
    {"max_user_broadcast", [](Config& c) -> Slot { return &c.core.max_user_broadcast; }},
    {"user_broadcast_queue", [](Config& c) -> Slot { return &c.core.user_broadcast_queue; }},
    {"event_buffer", [](Config& c) -> Slot { return &c.event_buffer; }},
    {"runtime_threads", [](Config& c) -> Slot { return &c.runtime_threads; }},
    {"keys", [](Config& c) -> Slot { return &c.keys; }},
}};

// Checked at compile time: each row must match CONFIG_FIELD_NAMES position by position, and the
// one extra last row must be keys, so a field added in one place but not the other fails the
// build.
constexpr bool fields_follow_the_names() {
  for (std::size_t i = 0; i < net::CONFIG_FIELD_COUNT; ++i) {
    if (FIELDS[i].name != net::CONFIG_FIELD_NAMES[i]) return false;
  }
  return FIELDS.back().name == "keys";
}
static_assert(fields_follow_the_names());

// A linear search, null for an unknown name. key_ids and keys are found like any other field, so
// callers refuse them themselves.
const Field* find_field(std::string_view name) {
  for (const Field& field : FIELDS) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// The reason texts of a refused value, by kind.
constexpr std::string_view REASON_NAME = "must be a string or None";
constexpr std::string_view REASON_TEXT = "must be a string";
constexpr std::string_view REASON_ADDRESS = "must be \"host:port\" with an IP address";
constexpr std::string_view REASON_OPTIONAL_ADDRESS = "must be \"host:port\" with an IP address, or None";
constexpr std::string_view REASON_SEEDS =
    "must be a list of \"host:port\" strings, each host an IP address or a DNS name";
constexpr std::string_view REASON_KEYS = "must be a list of 32-byte keys, as bytes or base64 text";
constexpr std::string_view REASON_MAPPING = "must be a mapping of str to str";
constexpr std::string_view REASON_DURATION = "must be seconds as a non-negative float, or a timedelta";
constexpr std::string_view REASON_BOOL = "must be True or False";
constexpr std::string_view REASON_INT = "must be a non-negative integer";
constexpr std::string_view REASON_OPTIONAL_INT = "must be a non-negative integer or None";

// An address reason with the note that address_note gives for the refused
// text. A ConfigError holds static texts, so each joined text is built once.
std::string_view address_reason(std::string_view reason, std::string_view note) {
  // Every joined text is built on the first call and kept for the process, so the returned view
  // stays valid. Three address reasons times two notes makes six texts.
  static const auto joined = [] {
    std::vector<std::string> texts;
    for (std::string_view base : {REASON_ADDRESS, REASON_OPTIONAL_ADDRESS, REASON_SEEDS}) {
      for (std::string_view tail : {net::NEEDS_BRACKETS, net::SCOPE_NOT_A_NUMBER}) {
        texts.push_back(std::string(base) + std::string(tail));
      }
    }
    return texts;
  }();
  // No note: the reason is returned as given.
  if (note.empty()) return reason;
  for (const std::string& text : joined) {
    // The size check plus both ends makes the match exact: the text must be the reason directly
    // followed by the note. A note that is not one of the two known tails falls back to the plain
    // reason.
    if (text.size() == reason.size() + note.size() && text.starts_with(reason) && text.ends_with(note)) return text;
  }
  return reason;
}

std::string_view note_of(PyObject* value) {
  // A value that is not a str gives an empty note and so the plain reason; otherwise address_note
  // judges the text with the surrounding white space trimmed.
  const auto text = str_utf8(value);
  return text ? net::address_note(proto::trim_white_space(*text)) : std::string_view{};
}

// The items of an iterable that is not a str (nor bytes, when `refuse_bytes`),
// each handed to `take`, which returns false to refuse the whole value.
template <typename Take>
bool for_each_item(PyObject* value, bool refuse_bytes, Take take) {
  // A str is itself iterable, so it is refused here rather than read character by character; for
  // keys, bytes are refused the same way.
  if (PyUnicode_Check(value) || (refuse_bytes && PyBytes_Check(value))) return false;
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) return false;
  // PyIter_Next gives null both at the end and on error; the check after the loop tells them
  // apart, so an iterator that raises refuses the value.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!take(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// Stores `value` in the slot; returns the reason when it is refused.
std::optional<std::string_view> store(const Slot& slot, PyObject* value) {
  // One overload per slot kind. Each converts into a local value first and writes the record only
  // on success, so a refused value leaves the field as it was.
  struct Visitor {
    PyObject* value;

    std::optional<std::string_view> operator()(NameSlot s) const {
      // None is not kept as None: it draws the default node name, so reading name back gives a
      // str.
      if (value == Py_None) {
        *s.value = net::default_node_name();
        return std::nullopt;
      }
      const auto text = str_utf8(value);
      if (!text) return REASON_NAME;
      s.value->assign(*text);
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(proto::ByteBuffer* s) const {
      // Kept as the UTF-8 bytes of the str; field_value decodes them back.
      const auto text = str_utf8(value);
      if (!text) return REASON_TEXT;
      s->assign(text->begin(), text->end());
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(net::SocketAddr* s) const {
      const auto address = extract_ip_address(value);
      if (!address) return address_reason(REASON_ADDRESS, note_of(value));
      *s = *address;
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(std::optional<net::SocketAddr>* s) const {
      if (value == Py_None) {
        s->reset();
        return std::nullopt;
      }
      const auto address = extract_ip_address(value);
      if (!address) return address_reason(REASON_OPTIONAL_ADDRESS, note_of(value));
      *s = *address;
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(std::vector<net::Seed>* s) const {
      std::vector<net::Seed> seeds;
      // None clears the seeds: the empty local list replaces the old one.
      if (value != Py_None) {
        std::string_view note;
        const bool ok = for_each_item(value, false, [&](PyObject* item) {
          const auto text = str_utf8(item);
          if (!text) return false;
          auto seed = net::parse_seed(*text);
          if (!seed) {
            // Only a seed that fails to parse leaves a note; a non-str item leaves the note empty
            // and so gives the plain seeds reason.
            note = net::address_note(seed.error().text);
            return false;
          }
          seeds.push_back(std::move(*seed));
          return true;
        });
        if (!ok) return address_reason(REASON_SEEDS, note);
      }
      *s = std::move(seeds);
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(std::vector<proto::Key>* s) const {
      std::vector<proto::Key> keys;  // wiped with its keys if the value is refused
      if (value != Py_None) {
        // Bytes are refused as a whole: a bare bytes value is not a list of keys.
        const bool ok = for_each_item(value, true, [&](PyObject* item) {
          auto key = extract_key(item);
          if (!key) return false;
          keys.push_back(std::move(*key));
          return true;
        });
        if (!ok) return REASON_KEYS;
      }
      *s = std::move(keys);
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(net::MetaPairs* s) const {
      // None empties the mapping rather than being stored.
      if (value == Py_None) {
        s->clear();
        return std::nullopt;
      }
      auto pairs = extract_str_mapping(value);
      if (!pairs) return REASON_MAPPING;
      *s = std::move(*pairs);
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(Duration* s) const {
      const auto duration = extract_seconds(value);
      if (!duration) return REASON_DURATION;
      *s = *duration;
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(bool* s) const {
      const auto flag = extract_strict_bool(value);
      if (!flag) return REASON_BOOL;
      *s = *flag;
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(std::uint64_t* s) const {
      const auto number = extract_non_negative_int(value);
      if (!number) return REASON_INT;
      *s = *number;
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(std::uint32_t* s) const {
      const auto number = extract_non_negative_int(value);
      // The same check as the 64-bit fields plus a range check: 4294967296 fits a uint64 but is
      // above UINT32_MAX, so it is refused with the same reason.
      if (!number || *number > UINT32_MAX) return REASON_INT;
      *s = static_cast<std::uint32_t>(*number);
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(std::optional<std::uint64_t>* s) const {
      if (value == Py_None) {
        s->reset();
        return std::nullopt;
      }
      const auto number = extract_non_negative_int(value);
      if (!number) return REASON_OPTIONAL_INT;
      *s = *number;
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(KeyIdsSlot) const { return std::nullopt; }  // never settable
  };
  return std::visit(Visitor{value}, slot);
}

// A new str from UTF-8 text; a null PyRef, with the exception set, when the call fails.
PyRef text_object(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef address_object(const net::SocketAddr& address) { return text_object(net::to_string(address)); }

// The Python value of a field, as the attribute reads it.
PyRef field_value(const Slot& slot, const Config& record) {
  // Each overload builds a new Python value. A null result carries the exception of the failed
  // call, and a partly filled list or dict is dropped with its PyRef.
  struct Visitor {
    const Config& record;

    PyRef operator()(NameSlot s) const { return text_object(*s.value); }
    PyRef operator()(proto::ByteBuffer* s) const {
      // With surrogateescape, bytes that are not valid UTF-8 decode instead of failing, so any
      // stored byte string reads back.
      return PyRef::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(s->data()),
                                               static_cast<Py_ssize_t>(s->size()), "surrogateescape"));
    }
    PyRef operator()(net::SocketAddr* s) const { return address_object(*s); }
    PyRef operator()(std::optional<net::SocketAddr>* s) const {
      // An absent address reads as None, as it was written.
      return *s ? address_object(**s) : PyRef::borrow(Py_None);
    }
    PyRef operator()(std::vector<net::Seed>* s) const {
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return {};
      for (const net::Seed& seed : *s) {
        PyRef text = text_object(net::to_string(seed));
        if (!text || PyList_Append(list.get(), text.get()) < 0) return {};
      }
      return list;
    }
    PyRef operator()(std::vector<proto::Key>*) const { return {}; }  // never readable; not reached
    PyRef operator()(net::MetaPairs* s) const {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return {};
      for (const auto& [key, value] : *s) {
        PyRef k = text_object(key);
        PyRef v = text_object(value);
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return {};
      }
      return dict;
    }
    PyRef operator()(Duration* s) const {
      // Seconds as one float: secs 2 with nanos 250000000 gives 2.25.
      return PyRef::steal(PyFloat_FromDouble(static_cast<double>(s->secs) + static_cast<double>(s->nanos) / 1e9));
    }
    PyRef operator()(bool* s) const { return PyRef::borrow(*s ? Py_True : Py_False); }
    PyRef operator()(std::uint64_t* s) const { return PyRef::steal(PyLong_FromUnsignedLongLong(*s)); }
    PyRef operator()(std::uint32_t* s) const { return PyRef::steal(PyLong_FromUnsignedLong(*s)); }
    PyRef operator()(std::optional<std::uint64_t>* s) const {
      return *s ? PyRef::steal(PyLong_FromUnsignedLongLong(**s)) : PyRef::borrow(Py_None);
    }
    // Derived from the record's keys through key_ids_list rather than stored.
    PyRef operator()(KeyIdsSlot) const { return key_ids_list(record.keys); }
  };
  return std::visit(Visitor{record}, slot);
}

// The value of a readable field by name; std::nullopt when there is no such
// field (`keys` included). A PyRef that is null means an exception is set.
std::optional<PyRef> config_field_value(const Config& record, std::string_view name) {
  const Field* field = find_field(name);
  // keys is filtered out here even though the table has it, so no read reaches the keys overload
  // of field_value.
  if (field == nullptr || name == "keys") return std::nullopt;
  // The slot functions take a mutable record only to share one table with
  // the writers; reading changes nothing.
  const Slot slot = field->slot(const_cast<Config&>(record));
  return field_value(slot, record);
}

// The ConfigError of a field; the exception a failed extraction left is dropped.
std::nullptr_t config_field_error(std::string_view field, std::string_view reason) {
  // Any exception the extraction left is cleared first, so only the ConfigError naming the field
  // is raised, wrapped as a Py NodeError. The result is null, so callers can return it directly.
  PyErr_Clear();
  PyRef error = config_error(field, reason);
  return raise(NodeError{NodeError::Kind::Py, {}, {}, {}, std::move(error)});
}

// Applies the keywords in the dict's order; false with the exception set at
// the first failure.
bool apply_config_fields(Config& record, PyObject* fields) {
  // No keywords: the preset or copy stands as it is.
  if (fields == nullptr) return true;
  bool ok = true;
#ifdef Py_BEGIN_CRITICAL_SECTION
  // On builds that define it, a critical section holds the dict for the whole walk, so another
  // thread cannot change it between PyDict_Next steps.
  Py_BEGIN_CRITICAL_SECTION(fields);
#endif
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Stops at the first failure. Fields before it are already written into the record, which the
  // caller then drops.
  while (ok && PyDict_Next(fields, &position, &key, &value)) {
    const auto name = str_utf8(key);
    const Field* field = name ? find_field(*name) : nullptr;
    // A key that is not a str, or an unknown name, is a TypeError, as for a bad keyword argument.
    // key_ids is in the table but cannot be written, so it is refused the same way.
    if (field == nullptr || *name == "key_ids") {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "unknown config field %U", key);
      ok = false;
      break;
    }
    // The value is borrowed from the dict, which conversion code may change.
    PyRef held = PyRef::borrow(value);
    if (const auto reason = store(field->slot(record), held.get())) {
      config_field_error(field->name, *reason);
      ok = false;
    }
  }
#ifdef Py_END_CRITICAL_SECTION
  Py_END_CRITICAL_SECTION();
#endif
  return ok;
}

// Allocates through the type's tp_alloc slot, then constructs the unique_ptr in place. If
// allocation fails, the record is destroyed with the parameter.
PyObject* new_config_object(std::unique_ptr<Config> record) {
  PyObject* type = config_type();
  if (type == nullptr) return nullptr;
  auto* allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* object = allocate(reinterpret_cast<PyTypeObject*>(type), 0);
  if (object == nullptr) return nullptr;
  new (&as_config(object)->record) std::unique_ptr<Config>(std::move(record));
  return object;
}

// Applies the keywords, validates the whole record, and wraps it.
PyObject* build_config(std::unique_ptr<Config> record, PyObject* fields) {
  if (!apply_config_fields(*record, fields)) return nullptr;
  // The whole record is checked after every keyword is applied, so rules that span fields see the
  // final values; a refusal names the field the validator blames.
  const auto verdict = net::validate_config(*record, false);
  if (!verdict) return config_field_error(verdict.error().field, verdict.error().reason);
  return new_config_object(std::move(record));
}

bool refuse_positional(PyObject* args, const char* function) {
  // The methods take positional arguments only to give Python's usual message: Config(1, 2) gives
  // "Config() takes 0 positional arguments but 2 were given".
  const Py_ssize_t count = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  if (count == 0) return false;
  PyErr_Format(PyExc_TypeError, "%s() takes 0 positional arguments but %zd %s given", function, count,
               count == 1 ? "was" : "were");
  return true;
}

PyObject* new_from_preset(net::Preset preset, PyObject* args, PyObject* fields, const char* function) {
  if (refuse_positional(args, function)) return nullptr;
  // Copying a preset can throw bad_alloc, which must not cross into the interpreter; it becomes
  // MemoryError.
  try {
    return build_config(std::make_unique<Config>(net::preset_config(preset)), fields);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* config_new(PyTypeObject*, PyObject* args, PyObject* fields) {
  // Config(**fields) is the lan preset with the keywords applied.
  return new_from_preset(net::Preset::Lan, args, fields, "Config");
}

PyObject* config_lan(PyObject*, PyObject* args, PyObject* fields) {
  return new_from_preset(net::Preset::Lan, args, fields, "lan");
}

PyObject* config_wan(PyObject*, PyObject* args, PyObject* fields) {
  return new_from_preset(net::Preset::Wan, args, fields, "wan");
}

PyObject* config_local(PyObject*, PyObject* args, PyObject* fields) {
  return new_from_preset(net::Preset::Local, args, fields, "local");
}

PyObject* config_replace(PyObject* self, PyObject* args, PyObject* fields) {
  if (refuse_positional(args, "replace")) return nullptr;
  try {
    // Starts from a copy of this object's record, so the original stays as it was and the copy is
    // validated anew.
    return build_config(std::make_unique<Config>(net::copy_config(*as_config(self)->record)), fields);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* config_preset(PyObject* self, void*) {
  return text_object(net::preset_text(as_config(self)->record->preset)).release();
}

PyObject* config_dir(PyObject*, PyObject*) {
  // Members besides the field names that dir() should list; keys is absent because it cannot be
  // read.
  static constexpr std::array<std::string_view, 5> MEMBERS{"preset", "replace", "lan", "wan", "local"};
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto names : {std::span<const std::string_view>(net::CONFIG_FIELD_NAMES),
                           std::span<const std::string_view>(MEMBERS)}) {
    for (const std::string_view name : names) {
      PyRef text = text_object(name);
      if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
    }
  }
  return list.release();
}

PyObject* config_getattro(PyObject* self, PyObject* name) {
  // The type's real members, such as preset and the methods, win. Only an AttributeError from them
  // falls through to the field table; any other error is passed on.
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  const auto text = str_utf8(name);
  // A non-str name cannot be a field; its conversion error gives way to the usual AttributeError.
  if (!text) {
    PyErr_Clear();
    PyErr_Format(PyExc_AttributeError, "Config has no field %U", name);
    return nullptr;
  }
  // keys gets its own message pointing at key_ids, instead of the generic no-such-field one.
  if (*text == "keys") {
    PyErr_SetString(PyExc_AttributeError, "keys are never readable from a config; read key_ids instead");
    return nullptr;
  }
  auto value = config_field_value(*as_config(self)->record, *text);
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "Config has no field %U", name);
    return nullptr;
  }
  return value->release();
}

// Always shown: the fields that tell configs apart at a glance.
bool always_shown(std::string_view name) {
  return name == "name" || name == "bind" || name == "cluster" || name == "seeds" || name == "key_ids";
}

PyObject* config_repr(PyObject* self) {
  const Config& record = *as_config(self)->record;
  // The name is always shown, so the defaults need no drawn name.
  const Config defaults = net::preset_config(record.preset, std::string());
  std::string text = "Config.";
  text += net::preset_text(record.preset);
  text += "(";
  bool first = true;
  for (const std::string_view name : net::CONFIG_FIELD_NAMES) {
    // A null PyRef from a read means an exception is set, and the repr passes it on.
    PyRef value = std::move(*config_field_value(record, name));
    if (!value) return nullptr;
    if (!always_shown(name)) {
      PyRef default_value = std::move(*config_field_value(defaults, name));
      if (!default_value) return nullptr;
      // Compared as Python values, so a field equal to its preset default is left out; a
      // comparison that raises ends the repr.
      const int equal = PyObject_RichCompareBool(value.get(), default_value.get(), Py_EQ);
      if (equal < 0) return nullptr;
      if (equal == 1) continue;
    }
    PyRef shown = PyRef::steal(PyObject_Repr(value.get()));
    if (!shown) return nullptr;
    const auto shown_text = str_utf8(shown.get());
    if (!shown_text) return nullptr;
    if (!first) text += ", ";
    first = false;
    text += name;
    text += "=";
    text += *shown_text;
  }
  text += ")";
  return text_object(text).release();
}

// Each instance of a heap type holds a reference to its type. The type is saved first and released
// last, after the memory goes back through the type's tp_free slot.
void config_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Wipes every key of the record before its memory goes.
  as_config(self)->record.~unique_ptr<Config>();
  auto* release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

// Class methods receive the class as their first argument, which the preset functions ignore. The
// double cast passes the keyword-taking functions through the PyCFunction field.
PyMethodDef CONFIG_METHODS[] = {
    {"lan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_lan)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "lan($cls, **fields)\n--\n\nOne datacenter or VPC. Binds `0.0.0.0:7946` and needs `keys`."},
    {"wan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_wan)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "wan($cls, **fields)\n--\n\nRegions, edge sites and flaky links: probes every 5 s with a 3 s timeout, slower\n"
     "suspicion and push-pull every 60 s. Binds `0.0.0.0:7946` and needs `keys`."},
    {"local", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_local)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "local($cls, **fields)\n--\n\nTests and demos on one host: probes every 200 ms and no TCP fallback ping. Binds\n"
     "`127.0.0.1:7946` and runs without keys while it binds loopback."},
    {"replace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_replace)),
     METH_VARARGS | METH_KEYWORDS,
     "replace($self, **fields)\n--\n\nA copy with the given fields changed, validated like a new config."},
    {"__dir__", config_dir, METH_NOARGS, "__dir__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef CONFIG_GETSET[] = {
    {"preset", config_preset, nullptr, "The preset this config started from: \"lan\", \"wan\" or \"local\".",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* CONFIG_DOC =
    "Config(**fields)\n--\n\n"
    "Settings for a cluster node, validated as a whole when built.\n"
    "\n"
    "Pick a preset with `Config.lan()`, `Config.wan()` or `Config.local()` and override fields by\n"
    "keyword. Configs are frozen; `replace()` returns a changed copy. Durations are seconds as a\n"
    "float, or a `datetime.timedelta`. A bad value raises `ConfigError`, a `ValueError` naming the\n"
    "field, before any socket opens.";

// The type's slots are the functions above. None of them sets attributes.
PyType_Slot CONFIG_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(config_getattro)},
    {Py_tp_methods, CONFIG_METHODS},
    {Py_tp_getset, CONFIG_GETSET},
    {Py_tp_doc, const_cast<char*>(CONFIG_DOC)},
    {0, nullptr},
};

// An immutable type: attributes of the type itself cannot be set or deleted from Python. The basic
// size is ConfigObject and there is no item size.
PyType_Spec CONFIG_SPEC{
    "quorvel.Config",
    static_cast<int>(sizeof(ConfigObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    CONFIG_SLOTS,
};

// A strong reference kept for the rest of the process.
std::atomic<PyObject*> built_type{nullptr};

// A new reference, or null with the exception set, as build_once expects.
PyObject* build_config_type() { return PyType_FromSpec(&CONFIG_SPEC); }

}  // namespace

// Borrowed; built on first use and then kept for the process.
PyObject* config_type() { return build_once(built_type, build_config_type); }

// Checks nothing: callers must pass a Config object, as extract_cfg_arg checks first.
const net::Config& config_record(PyObject* object) { return *as_config(object)->record; }

// Checks the type, then returns the record borrowed from the object, valid while the object lives.
// On a wrong type, the TypeError names the function and the cfg argument.
const net::Config* extract_cfg_arg(PyObject* value, const char* function) {
  PyObject* type = config_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'cfg' must be Config, not %.200s", function,
                 Py_TYPE(value)->tp_name);
    return nullptr;
  }
  return &config_record(value);
}

}  // namespace quorvel::py
