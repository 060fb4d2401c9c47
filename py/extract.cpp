/*
 * Converts Python values into C++ settings: durations in seconds, strict bools, socket addresses,
 * string mappings, keys and unsigned integers, and turns keys back into a list of id strings.
 * Every extractor only reads its argument and answers std::nullopt when it refuses the value.
 * Durations take two steps: extract_seconds gets a double, falling back to a timedelta's
 * total_seconds(), and duration_from_seconds splits it exactly into seconds and nanoseconds
 * through 128-bit integer arithmetic. The timedelta class is looked up lazily and cached for the
 * life of the process.
 */
#include "py/extract.h"

#include <atomic>
#include <cmath>

#include "net/socket_addr.h"
#include "proto/bytes.h"
#include "proto/key_text.h"
#include "proto/white_space.h"

namespace quorvel::py {

namespace {

// datetime.timedelta, looked up once per process and kept.
std::atomic<PyObject*> timedelta_class{nullptr};

// Returns a borrowed reference. When two threads race here, the one whose compare-exchange wins
// hands its reference to the cache for good; the loser's PyRef drops its own copy, and it returns
// the cached one instead.
PyObject* timedelta_type() {
  if (PyObject* cls = timedelta_class.load(std::memory_order_acquire)) return cls;
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!module) return nullptr;
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "timedelta"));
  if (!cls) return nullptr;
  PyObject* expected = nullptr;
  if (timedelta_class.compare_exchange_strong(expected, cls.get(), std::memory_order_acq_rel)) return cls.release();
  return expected;
}

// The double's exact value times 1e9, rounded half to even. The double is a
// 53-bit integer times a power of two, so the product is exact in 128 bits.
unsigned __int128 round_to_nanos(double seconds) {
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);  // seconds = fraction * 2^exponent
  constexpr int MANTISSA_BITS = 53;
  // The fraction lies in [0.5, 1) with 53 significant bits, so this is an exact integer. For
  // example, 1.5 gives fraction 0.75 and exponent 1, so mantissa is 3 * 2^51 and shift is -52.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, MANTISSA_BITS));
  const int shift = exponent - MANTISSA_BITS;  // seconds = mantissa * 2^shift
  const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * core::NANOS_PER_SECOND;
  if (shift >= 0) return scaled << shift;  // below 2^64 s, so below 2^94 ns
  const int right = -shift;
  if (right >= 127) return 0;  // scaled is below 2^83: far less than half a nanosecond
  const unsigned __int128 quotient = scaled >> right;
  const unsigned __int128 remainder = scaled - (quotient << right);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (right - 1);
  // Ties go to even. For 2^-10 s: mantissa 2^52, right 62, quotient 976562, and remainder 2^61,
  // which equals half; the quotient is even, so 976562 ns (the exact value is 976562.5).
  const bool round_up = remainder > half || (remainder == half && (quotient & 1) != 0);
  return quotient + (round_up ? 1 : 0);
}

}  // namespace

std::optional<core::Duration> duration_from_seconds(double seconds) {
  constexpr double TWO_TO_THE_64 = 18446744073709551616.0;
  // The negated comparison also refuses NaN, for which every comparison is false. Since the
  // largest double below 2^64 is an integer, the whole seconds always fit in 64 bits.
  if (!(seconds >= 0.0) || !std::isfinite(seconds) || seconds >= TWO_TO_THE_64) return std::nullopt;
  // -0.0 compares equal to 0.0 and lands here as well.
  if (seconds == 0.0) return core::Duration{};
  const unsigned __int128 nanos = round_to_nanos(seconds);
  return core::Duration{static_cast<std::uint64_t>(nanos / core::NANOS_PER_SECOND),
                        static_cast<std::uint32_t>(nanos % core::NANOS_PER_SECOND)};
}

std::optional<core::Duration> extract_seconds(PyObject* value) {
  // A bool is checked first because it is an int subclass: PyFloat_AsDouble would otherwise read
  // True as 1.0.
  if (PyBool_Check(value)) return std::nullopt;
  double seconds = PyFloat_AsDouble(value);
  // -1.0 is also a genuine result. Only a set error sends the value to the timedelta path; a real
  // -1.0 goes on and is refused by duration_from_seconds.
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    PyObject* timedelta = timedelta_type();
    if (timedelta == nullptr) return std::nullopt;
    const int is_timedelta = PyObject_IsInstance(value, timedelta);
    // A result of -1 means the check itself failed, and its exception stays set.
    if (is_timedelta != 1) return std::nullopt;
    PyRef total = PyRef::steal(PyObject_CallMethod(value, "total_seconds", nullptr));
    if (!total) return std::nullopt;
    seconds = PyFloat_AsDouble(total.get());
    if (seconds == -1.0 && PyErr_Occurred()) return std::nullopt;
  }
  return duration_from_seconds(seconds);
}

std::optional<bool> extract_strict_bool(PyObject* value) {
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  return std::nullopt;
}

std::optional<std::string_view> str_utf8(PyObject* value) {
  if (!PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t len = 0;
  // The buffer is cached on the str object, so the view stays valid only while the caller keeps
  // the str alive.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &len);
  if (utf8 == nullptr) return std::nullopt;
  return std::string_view(utf8, static_cast<std::size_t>(len));
}

std::optional<net::SocketAddr> extract_ip_address(PyObject* value) {
  const auto text = str_utf8(value);
  if (!text) return std::nullopt;
  return net::parse_socket_addr(proto::trim_white_space(*text));
}

std::optional<net::MetaPairs> extract_str_mapping(PyObject* value) {
  PyRef items = PyRef::steal(PyObject_CallMethod(value, "items", nullptr));
  if (!items) return std::nullopt;
  PyRef iterator = PyRef::steal(PyObject_GetIter(items.get()));
  if (!iterator) return std::nullopt;
  net::MetaPairs pairs;
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells the two apart.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) return std::nullopt;
    const auto key = str_utf8(PyTuple_GET_ITEM(item.get(), 0));
    const auto val = str_utf8(PyTuple_GET_ITEM(item.get(), 1));
    if (!key || !val) return std::nullopt;
    // The views point into the item's strs, so they are copied here, before `item` drops its
    // reference at the end of the iteration. Repeated keys are kept, in order.
    pairs.emplace_back(std::string(*key), std::string(*val));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return pairs;
}

std::optional<proto::Key> extract_key(PyObject* value) {
  if (PyBytes_Check(value)) {
    // Bytes of any other length are refused outright, not parsed as text.
    if (PyBytes_GET_SIZE(value) != static_cast<Py_ssize_t>(proto::KEY_LEN)) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
    return proto::Key::from_bytes(std::span<const std::uint8_t, proto::KEY_LEN>(bytes, proto::KEY_LEN));
  }
  if (const auto text = str_utf8(value)) return proto::parse_key_text(*text);
  return std::nullopt;
}

std::optional<std::uint64_t> extract_non_negative_int(PyObject* value) {
  if (PyBool_Check(value)) return std::nullopt;
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return std::nullopt;
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  // The error sentinel is also 2^64 - 1, a valid value, so only a set exception marks a failure.
  // Negatives and values above 2^64 - 1 raise OverflowError here.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

PyRef key_ids_list(std::span<const proto::Key> keys) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string text = proto::key_id_text(proto::key_id(keys[i]));
    PyObject* item = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (item == nullptr) return {};
    // PyList_SET_ITEM steals `item`. On an earlier failure, the list dropped at return frees the
    // items already set and skips the empty slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace quorvel::py
