"""The shared runtime: built on first need, one per process, rebuilt in a forked child."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not pathlib.Path("/proc/self/task").is_dir(), reason="needs /proc")

# Helpers for the scripts below, which run in a fresh interpreter each, since
# the runtime is built once per process.
PRELUDE = textwrap.dedent(
    """
    import asyncio, errno, os, sys, time
    import quorvel

    def io_threads():
        count = 0
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as comm:
                    count += comm.read().strip() == "quorvel-io"
            except FileNotFoundError:
                pass
        return count

    def io_threads_soon(expected):
        # Workers name themselves as they start, a moment after the build.
        give_up = time.monotonic() + 10
        while io_threads() != expected and time.monotonic() < give_up:
            time.sleep(0.005)
        return io_threads()

    async def start_a_wait():
        # The first awaitable needs the runtime; it is cancelled before it
        # ends, so no completion step has run yet when threads are counted.
        future = quorvel.wait_logs()
        workers = io_threads_soon(1)
        future.cancel()
        return workers
    """
)


def run(script, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def test_first_awaitable_builds_one_worker_named_quorvel_io():
    result = run(
        """
        print(io_threads(), asyncio.run(start_a_wait()))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "1"]


FORK_CHILD = """
asyncio.run(start_a_wait())
pid = os.fork()
if pid == 0:
    # The parent's workers do not exist here; the child's first use must
    # build a runtime of its own rather than hang on the parent's.
    status = 0
    try:
        if io_threads() != 0:
            status = 2
        elif asyncio.run(start_a_wait()) != 1:
            status = 3
    finally:
        os._exit(status)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""


def test_forked_child_builds_a_runtime_of_its_own():
    result = run(FORK_CHILD)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"


EXIT_WITH_COMPLETIONS_IN_FLIGHT = """
async def main():
    futures = [quorvel.wait_logs() for _ in range(300)]
    for future in futures:
        future.cancel()

asyncio.run(main())
"""


def test_exit_while_completion_steps_try_to_attach():
    # The process exits while pool threads still deliver the cancelled
    # futures; a thread that attaches as finalisation starts is ended inside
    # the attach, which must end the thread, not abort the process. A race,
    # so the exit is repeated.
    for _ in range(30):
        result = run(EXIT_WITH_COMPLETIONS_IN_FLIGHT)
        assert result.returncode == 0, result.stderr


UNRUNNABLE_THREAD_COUNT = """
cfg = quorvel.Config.local(name="big", bind="127.0.0.1:0", runtime_threads=2**62)
for start in (quorvel.Node.start_blocking, quorvel.Node.start):
    try:
        start(cfg)
        print("started")
    except OSError as error:
        print(type(error).__name__, errno.errorcode.get(error.errno), error.strerror)
# Nothing was kept: the next start builds a runtime it can run.
node = quorvel.Node.start_blocking(cfg.replace(runtime_threads=2))
node.close_blocking()
print(io_threads_soon(2))
"""


def test_a_thread_count_the_system_cannot_run_is_an_os_error_and_not_kept():
    result = run(UNRUNNABLE_THREAD_COUNT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == [
        "BlockingIOError EAGAIN Resource temporarily unavailable",
        "BlockingIOError EAGAIN Resource temporarily unavailable",
        "2",
    ]


# The pool thread gives its interpreter state back as it ends, and so waits
# for the interpreter. Here it ends while the main thread holds the
# interpreter in its last exit handler (a C call, which hands nothing over)
# and then goes straight into finalisation: the waiting thread is ended
# inside the interpreter by a forced unwind, which must end just that
# thread.
EXIT_AS_THE_POOL_THREAD_ENDS = """
import atexit, sys, time

IDLE, EARLY, HOLD = 0.2, 0.05, 0.25
started = time.perf_counter()
sum(range(100_000))
per_item = max(time.perf_counter() - started, 1e-6) / 100_000
# Registered before any import can register its own, so it runs last.
atexit.register(sum, range(int(HOLD / per_item)))

import asyncio, os
import quorvel

node = quorvel.Node.start_blocking(quorvel.Config.local(name=f"exit{os.getpid()}", bind="127.0.0.1:0"))

async def main():
    await node.broadcast(b"x")

asyncio.run(main())
idle_since = time.monotonic()
node.close_blocking()
time.sleep(max(0.0, idle_since + IDLE - EARLY - time.monotonic()))
"""


def test_exit_while_the_pool_thread_ends_is_clean():
    env = dict(os.environ, QUORVEL_BLOCKING_IDLE_MS="200")
    children = [
        subprocess.Popen(
            [sys.executable, "-c", EXIT_AS_THE_POOL_THREAD_ENDS],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(16)
    ]
    for child in children:
        _, errors = child.communicate(timeout=60)
        assert child.returncode == 0, errors
