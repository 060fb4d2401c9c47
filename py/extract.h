// Turning Python values into settings. Each routine reads the value only and
// gives std::nullopt when it refuses it; a Python exception raised along the
// way may be left set, and the caller decides whether to report or drop it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/duration.h"
#include "net/config.h"
#include "net/socket_addr.h"
#include "proto/key.h"
#include "py/py_ref.h"

namespace quorvel::py {

// A non-negative number of seconds below 2^64 (a bool refused): a float, any
// object with __float__ or __index__, or a datetime.timedelta; rounded to
// the nearest nanosecond, ties to even.
std::optional<core::Duration> extract_seconds(PyObject* value);

// Seconds as a double, split exactly into whole seconds and nanoseconds.
// std::nullopt for negatives, NaN, infinities and 2^64 or more.
std::optional<core::Duration> duration_from_seconds(double seconds);

// Exactly True or False.
std::optional<bool> extract_strict_bool(PyObject* value);

// A str holding "ip:port" after Unicode white space is trimmed.
std::optional<net::SocketAddr> extract_ip_address(PyObject* value);

// The pairs of `value.items()`, in that order, each a 2-tuple of str.
std::optional<net::MetaPairs> extract_str_mapping(PyObject* value);

// 32 bytes as a bytes object, or their base64 text as a str.
std::optional<proto::Key> extract_key(PyObject* value);

// An int (or __index__) from 0 to 2^64 - 1; a bool refused.
std::optional<std::uint64_t> extract_non_negative_int(PyObject* value);

// A str's UTF-8 bytes, borrowed from the str; std::nullopt for other values
// and for strs that are not valid UTF-8 (lone surrogates).
std::optional<std::string_view> str_utf8(PyObject* value);

// The 8-hex-digit ids of `keys`, in order, as a list of str.
PyRef key_ids_list(std::span<const proto::Key> keys);

}  // namespace quorvel::py
