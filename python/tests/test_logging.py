"""The logging functions: routing, draining and the two waits."""

import asyncio
import math
import threading
import time

import pytest

import quorvel._quorvel as ext


@pytest.fixture(autouse=True)
def logs_back_on_stderr():
    yield
    ext.route_to_stderr()
    ext.drain_logs()


def test_drain_of_an_empty_buffer():
    ext.route_to_python(10)
    assert ext.drain_logs() == ([], 0)


@pytest.mark.parametrize(
    "level, error",
    [
        ("10", TypeError),
        (1.5, TypeError),
        (None, TypeError),
        (2**70, OverflowError),
        (-(2**70), OverflowError),
    ],
)
def test_route_to_python_refuses_what_is_not_an_integer(level, error):
    with pytest.raises(error) as raised:
        ext.route_to_python(level)
    if error is TypeError:
        assert "level" in str(raised.value)


class Level:
    def __index__(self):
        return 20


@pytest.mark.parametrize("level", [0, -1, 10, 50, 51, 2**62, True, Level()])
def test_route_to_python_takes_any_integer(level):
    assert ext.route_to_python(level) is None
    assert ext.route_to_python(level=level) is None


def test_argument_binding():
    with pytest.raises(TypeError):
        ext.route_to_python()
    with pytest.raises(TypeError):
        ext.route_to_python(10, 20)
    with pytest.raises(TypeError):
        ext.route_to_python(lvl=10)
    with pytest.raises(TypeError):
        ext.wait_logs_blocking()
    with pytest.raises(TypeError):
        ext.route_to_stderr(1)


# Timeouts the node methods refuse wait no time here; an empty buffer then
# answers False at once.
@pytest.mark.parametrize("timeout", [0, 0.0, -1, -math.inf, math.nan, math.inf, 2.0**64, 10**30, False])
def test_wait_logs_blocking_with_no_time_answers_at_once(timeout):
    ext.route_to_python(10)
    assert ext.wait_logs_blocking(timeout) is False
    assert ext.wait_logs_blocking(timeout=timeout) is False


@pytest.mark.parametrize(
    "timeout, error",
    [("1", TypeError), (None, TypeError), (b"1", TypeError), (2**1100, OverflowError)],
)
def test_wait_logs_blocking_refuses_what_is_not_a_number(timeout, error):
    with pytest.raises(error) as raised:
        ext.wait_logs_blocking(timeout)
    if error is TypeError:
        assert "timeout" in str(raised.value)


def test_wait_logs_blocking_waits_its_time_out():
    ext.route_to_python(10)
    start = time.monotonic()
    assert ext.wait_logs_blocking(0.3) is False
    assert time.monotonic() - start >= 0.3


def test_ctrl_c_ends_wait_logs_blocking_within_a_slice(ctrl_c_after):
    # The wait sleeps with the interpreter released; between its slices it
    # runs the signal handlers, so Ctrl-C does not wait for the timeout.
    ext.route_to_python(10)
    sent = ctrl_c_after(0.2)
    with pytest.raises(KeyboardInterrupt):
        ext.wait_logs_blocking(30)
    ended = time.monotonic()
    assert sent
    # Far below the 30 s limit, loose enough for a busy machine.
    assert ended - sent[0] < 2


def test_other_threads_run_while_one_waits():
    ext.route_to_python(10)
    waiter = threading.Thread(target=ext.wait_logs_blocking, args=(0.5,))
    waiter.start()
    counted = 0
    while waiter.is_alive() and counted < 10_000:
        counted += 1
        time.sleep(0)
    waiter.join()
    assert counted > 10


def test_logging_functions_from_many_threads_at_once():
    ext.route_to_python(10)
    failures = []

    def use():
        try:
            for _ in range(50):
                ext.route_to_python(20)
                assert ext.drain_logs() == ([], 0)
                assert ext.wait_logs_blocking(0.001) is False
                ext.route_to_stderr()
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=use) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_wait_logs_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        ext.wait_logs()


def test_wait_logs_is_a_future_already_under_way_and_can_be_cancelled():
    ext.route_to_python(10)

    async def main():
        future = ext.wait_logs()
        assert isinstance(future, asyncio.Future)
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(future, 0.1)
        assert future.cancelled()
        # Many waits cancelled at once leave the loop free to close.
        futures = [ext.wait_logs() for _ in range(200)]
        for f in futures:
            f.cancel()
        await asyncio.sleep(0.05)
        assert all(f.cancelled() for f in futures)

    asyncio.run(main())


def test_wait_logs_while_a_loop_closes_does_not_disturb_it():
    ext.route_to_python(10)

    async def leave_one_pending():
        ext.wait_logs()

    asyncio.run(leave_one_pending())


def test_node_records_reach_python_as_level_target_message_above_the_level():
    import pathlib
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    from node_helpers import local_config

    from quorvel import Node

    warn = "runtime_threads is set once per process; keeping the running value"
    Node.start_blocking(local_config()).close_blocking()  # the runtime exists from here on
    for level, seen in ((40, False), (30, True)):
        ext.route_to_python(level)
        ext.drain_logs()
        node = Node.start_blocking(local_config(runtime_threads=7))
        node.close_blocking()
        records, dropped = ext.drain_logs()
        assert dropped == 0
        assert all(record[0] >= level for record in records)
        matching = [r for r in records if r[1] == "_quorvel::runtime" and r[2].startswith(warn)]
        assert (len(matching) == 1) is seen, records
        if seen:
            assert matching[0][0] == 30 and "requested=7" in matching[0][2]


def test_completions_of_one_loop_are_set_each_even_when_one_was_set_by_other_code():
    # Several waits end on one record and reach the loop together; a future
    # that other code completed first goes to the loop's handler for errors
    # in callbacks, and the others are still set.
    import pathlib
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    from node_helpers import local_config

    from quorvel import Node

    async def main():
        loop = asyncio.get_running_loop()
        handled = []
        loop.set_exception_handler(lambda _, context: handled.append(context))
        ext.route_to_python(20)
        waits = [ext.wait_logs() for _ in range(5)]
        waits[2].set_result("set by other code")
        await asyncio.sleep(0.05)
        await asyncio.to_thread(lambda: Node.start_blocking(local_config()).close_blocking())  # logs at INFO
        assert await asyncio.wait_for(asyncio.gather(*waits[:2], *waits[3:]), 5) == [(), (), (), ()]
        for _ in range(100):
            if handled:
                break
            await asyncio.sleep(0.01)
        assert [type(context.get("exception")) for context in handled] == [asyncio.InvalidStateError]
        assert waits[2].result() == "set by other code"

    asyncio.run(main())
