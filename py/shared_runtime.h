// The one asynchronous runtime that every node of the process shares.
//
// Nothing is started at import: the first operation that needs the runtime
// builds it, with the `runtime_threads` of the first node start or 1 worker
// for any other first user. From then on the process has that runtime; a
// later start asking for another count gets the running one and a WARN.
//
// The runtime is never destroyed, not even at interpreter exit: its workers
// may still be running nodes while the interpreter finalises, and joining
// them from an exiting interpreter would hang or run handlers on freed
// state. A forked child does not have the parent's threads, so the record
// remembers which process built the runtime and the child builds its own;
// the parent's is abandoned in the child, never touched.
//
// The record's mutex is held for the whole lookup or build, so concurrent
// first users get the same runtime and at most one build runs at a time.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "net/blocking_pool.h"
#include "net/io_runtime.h"
#include "net/net_error.h"

namespace quorvel::py {

inline constexpr const char* RUNTIME_LOG_TARGET = "_quorvel::runtime";
// Threads of the blocking pool: completion steps that hand results to
// Python wait for the interpreter there, never on a worker. One drain takes
// every queued completion in batches (awaitable.h), so one thread serves:
// more would only wait for the interpreter, or for the queue.
inline constexpr std::size_t BLOCKING_THREADS_MAX = 1;
inline constexpr std::chrono::seconds BLOCKING_THREAD_IDLE{10};
// Replaces BLOCKING_THREAD_IDLE when set to a whole number of milliseconds,
// read when the runtime is built: a test shortens the idle end with it to
// make a pool thread end at the moment it wants (at interpreter exit).
inline constexpr const char* BLOCKING_IDLE_ENV = "QUORVEL_BLOCKING_IDLE_MS";

// The idle end of a pool thread: BLOCKING_IDLE_ENV when it holds a whole
// number of milliseconds, else BLOCKING_THREAD_IDLE.
std::chrono::milliseconds blocking_thread_idle();

// The runtime itself: the workers that run nodes and awaitable operations,
// and the pool where their results are handed to Python. The workers also
// retry a pool thread that could not be started.
struct Runtime {
  std::unique_ptr<net::IoRuntime> io;
  net::BlockingPool blocking;

  asio::any_io_executor executor() { return io->executor(); }
};

// The process's runtime, built on first need with `threads` workers (1 when
// absent); valid until the process ends. Only the node start passes a
// count. A failed build is an `Io` error and is tried again next time.
std::expected<Runtime*, net::NetError> shared_runtime(std::optional<std::uint64_t> threads = std::nullopt);

// The id of the calling process; objects that belong to one process (nodes,
// subscriptions, the runtime) compare it with the id they were made in.
std::uint32_t current_process_id();

}  // namespace quorvel::py
