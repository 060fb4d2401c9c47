"""Reading a subscription: try_next, next and next_blocking."""

import asyncio
import math
import os
import signal
import threading
import time

import pytest

from node_helpers import close_all, local_config, start_cluster
from quorvel import Node


def user_data(event):
    assert event[0] == "UserMessage"
    return event[5][0]


def test_reads_in_order_then_none_after_the_close():
    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        assert sub.try_next() is None
        for i in range(3):
            await b.send(a.local()[0], 0, b"%d" % i)
        received = []
        while len(received) < 3:
            event = await asyncio.wait_for(sub.next(), 5)
            received.append(user_data(event))
        assert received == [b"0", b"1", b"2"]
        await close_all([b, a])
        while (event := sub.try_next()) is not None:
            pass
        for _ in range(2):
            assert await sub.next() is None
            assert sub.next_blocking() is None
            assert sub.next_blocking(0) is None
            assert sub.try_next() is None

    asyncio.run(main())


def test_two_pending_reads_get_two_different_events_and_try_next_waits_its_turn():
    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        first, second = asyncio.ensure_future(sub.next()), asyncio.ensure_future(sub.next())
        await asyncio.sleep(0.05)
        await b.send(a.local()[0], 0, b"one")
        await b.send(a.local()[0], 0, b"two")
        await asyncio.sleep(0.05)
        assert sub.try_next() is None  # a reader holds the lock
        results = await asyncio.wait_for(asyncio.gather(first, second), 5)
        assert sorted(user_data(e) for e in results) == [b"one", b"two"]
        await close_all([b, a])

    asyncio.run(main())


def test_next_blocking_time_limits():
    node = Node.start_blocking(local_config())
    sub = node.events()
    try:
        assert sub.next_blocking(0) is False
        started = time.monotonic()
        assert sub.next_blocking(timeout=0.3) is False
        assert 0.25 <= time.monotonic() - started < 5
        for refused in (-1, math.nan):
            with pytest.raises(ValueError, match="^timeout must be a non-negative number of seconds$"):
                sub.next_blocking(refused)
        with pytest.raises(TypeError, match="timeout"):
            sub.next_blocking("1")
    finally:
        node.close_blocking()


def test_ctrl_c_ends_next_blocking_and_lets_go_of_the_subscription():
    node = Node.start_blocking(local_config())
    sub = node.events()
    raised_at = []

    def interrupt():
        raised_at.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.2, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            sub.next_blocking()
        # Far below a wait without end, loose enough for a busy machine.
        assert time.monotonic() - raised_at[0] < 2
        # The abandoned read gave the lock back.
        assert sub.next_blocking(0.05) is False
    finally:
        timer.cancel()
        node.close_blocking()
