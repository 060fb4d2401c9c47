"""Reading a subscription: try_next, next and next_blocking."""

import asyncio
import gc
import math
import os
import random
import sys
import threading
import time
import weakref

import pytest

from node_helpers import close_all, eventually, local_config, start_cluster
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


def test_ctrl_c_ends_next_blocking_and_lets_go_of_the_subscription(ctrl_c_after):
    node = Node.start_blocking(local_config())
    sub = node.events()
    raised_at = ctrl_c_after(0.2)
    try:
        with pytest.raises(KeyboardInterrupt):
            sub.next_blocking()
        # Far below a wait without end, loose enough for a busy machine.
        assert time.monotonic() - raised_at[0] < 2
        # The abandoned read gave the lock back.
        assert sub.next_blocking(0.05) is False
    finally:
        node.close_blocking()


def test_next_blocking_keeps_its_limit_while_a_next_waits_for_its_loop():
    """An event on its way to a pending `next` holds up no other reader: not
    one on the loop's own thread, not one after the loop stopped running."""

    async def on_the_loops_thread():
        a, b = await start_cluster(2)
        sub = a.events()
        pending = sub.next()
        b.send_blocking(a.local()[0], 0, b"one")
        time.sleep(0.2)  # the loop does not run: the event waits for it
        started = time.monotonic()
        assert sub.next_blocking(1.0) is False
        assert time.monotonic() - started < 5
        assert user_data(await asyncio.wait_for(pending, 5)) == b"one"
        await close_all([b, a])

    asyncio.run(on_the_loops_thread())

    for then in ("run the loop again", "close the loop"):
        loop = asyncio.new_event_loop()
        a, b = loop.run_until_complete(start_cluster(2))
        sub = a.events()
        pending = loop.run_until_complete(started_next(sub))
        b.send_blocking(a.local()[0], 0, b"two")
        time.sleep(0.2)
        result = []
        reader = threading.Thread(target=lambda: result.append(sub.next_blocking(1.0)))
        started = time.monotonic()
        reader.start()
        reader.join(10)
        assert result == [False], then
        assert time.monotonic() - started < 5, then
        if then == "run the loop again":
            assert user_data(loop.run_until_complete(asyncio.wait_for(pending, 5))) == b"two"
            loop.run_until_complete(close_all([b, a]))
            loop.close()
        else:
            # The event waits in a callback of the closed loop; it comes back.
            loop.close()
            assert eventually(lambda: result.append(sub.try_next()) or result[-1] is not None, timeout=5)
            assert user_data(result[-1]) == b"two"
            a.close_blocking()
            b.close_blocking()


async def started_next(sub):
    return sub.next()


def test_cancelled_reads_lose_nothing_and_hold_up_no_later_read():
    async def main():
        a, b = await start_cluster(2, event_buffer=4096)
        sub = a.events()
        for _ in range(200):
            sub.next().cancel()
        started = time.monotonic()
        assert sub.next_blocking(0.1) is False
        assert time.monotonic() - started < 5

        count, received, rng = 300, [], random.Random(7)
        sender = asyncio.ensure_future(send_numbered(b, a.local()[0], count))
        progress = time.monotonic()
        while len(received) < count:
            assert time.monotonic() - progress < 30, f"stuck after {len(received)} events, the last {received[-1:]}"
            reading = sub.next()
            # Cancelled before, while or after the event reaches the future.
            await asyncio.sleep(rng.choice([0, 0, 0.0001, 0.0005, 0.002]))
            if reading.cancel():
                continue
            received.append(int(user_data(await reading)))
            progress = time.monotonic()
        await sender
        assert received == list(range(count))
        assert sub.try_next() is None
        await close_all([b, a])

    asyncio.run(asyncio.wait_for(main(), 120))


async def send_numbered(sender, to, count, ahead_of=None, most_ahead=200):
    """Sends `count` numbered messages, at most `most_ahead` beyond what the
    reader counted in `ahead_of` (a list), so no datagram waits long."""
    for i in range(count):
        while ahead_of is not None and i - len(ahead_of) >= most_ahead:
            await asyncio.sleep(0.001)
        await sender.send(to, 0, b"%d" % i)


def test_reads_with_time_limits_take_every_event_exactly_once_in_order():
    """Each read gives up after 0.1 to 10 ms, by wait_for or asyncio.timeout:
    a limit that runs out in the loop iteration in which the event arrived
    must not lose it."""

    async def main():
        a, b = await start_cluster(2, event_buffer=4096)
        sub = a.events()
        count, received, timeouts, rng = 2000, [], 0, random.Random(11)
        sender = asyncio.ensure_future(send_numbered(b, a.local()[0], count, ahead_of=received))
        progress = time.monotonic()
        while len(received) < count:
            # A lost event shows as a reader that waits for good.
            assert time.monotonic() - progress < 30, f"stuck after {len(received)} events, the last {received[-1:]}"
            limit = rng.uniform(0.0001, 0.01)
            try:
                if rng.random() < 0.5:
                    event = await asyncio.wait_for(sub.next(), limit)
                else:
                    async with asyncio.timeout(limit):
                        event = await sub.next()
            except TimeoutError:
                timeouts += 1
                continue
            assert event[0] == "UserMessage", event
            received.append(int(user_data(event)))
            progress = time.monotonic()
        await sender
        assert received == list(range(count))
        assert sub.try_next() is None
        assert timeouts > 0
        await close_all([b, a])

    asyncio.run(asyncio.wait_for(main(), 300))


def test_next_returns_an_asyncio_future():
    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        first, second = sub.next(), sub.next()
        assert isinstance(first, asyncio.Future) and asyncio.isfuture(second)
        called = []
        first.add_done_callback(called.append)
        for word in (b"one", b"two"):
            await b.send(a.local()[0], 0, word)
        results = await asyncio.wait_for(asyncio.gather(first, second), 5)
        assert sorted(user_data(e) for e in results) == [b"one", b"two"]
        assert called == [first]
        await close_all([b, a])

    asyncio.run(main())


def test_an_event_given_back_from_a_cancelled_await_is_read_once():
    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        future = sub.next()
        reader = None
        # Registered before the reader awaits, so it runs first: the reader is
        # cancelled after the future got its event but before it resumed.
        future.add_done_callback(lambda _: reader.cancel())

        async def read():
            return await future

        reader = asyncio.ensure_future(read())
        await asyncio.sleep(0)
        await b.send(a.local()[0], 0, b"once")
        with pytest.raises(asyncio.CancelledError):
            await reader
        # The event is no longer the future's: it answers as a cancelled one.
        assert future.done() and future.cancelled()
        assert "cancelled" in repr(future) and "once" not in repr(future)
        with pytest.raises(asyncio.CancelledError):
            future.result()
        with pytest.raises(asyncio.CancelledError):
            future.exception()
        assert not future.cancel()
        assert user_data(await asyncio.wait_for(sub.next(), 10)) == b"once"
        assert sub.try_next() is None
        await close_all([b, a])

    asyncio.run(main())


def forget_printed_errors():
    for name in ("last_exc", "last_type", "last_value", "last_traceback"):
        if hasattr(sys, name):
            delattr(sys, name)


def ours_in_traceback(error):
    """The extension's objects that the frames of `error`'s traceback hold."""
    found = []
    traceback = error.__traceback__
    while traceback is not None:
        for value in traceback.tb_frame.f_locals.values():
            for item in value if type(value) is tuple else (value,):
                if type(item).__module__.startswith("quorvel"):
                    found.append(item)
        traceback = traceback.tb_next
    return found


def test_a_read_whose_loop_closed_first_gives_its_event_back_and_the_printed_error_holds_nothing():
    a = Node.start_blocking(local_config())
    b = Node.start_blocking(local_config(seeds=[a.local_addr()]))
    sub = a.events()

    async def start_a_read():
        sub.next()  # never awaited: the loop closes with the read pending

    forget_printed_errors()
    try:
        asyncio.run(start_a_read())
        b.send_blocking(a.local()[0], 0, b"late")
        # The read takes the event and cannot hand it to its closed loop.
        event = sub.next_blocking(5)
        assert event is not False, "the event stayed with the closed loop"
        assert user_data(event) == b"late"

        # The loop's error is printed and kept as the last exception; the
        # callback its traceback holds was emptied first.
        assert eventually(lambda: isinstance(getattr(sys, "last_exc", None), RuntimeError), timeout=5)
        held = ours_in_traceback(sys.last_exc)
        assert [type(item).__name__ for item in held] == ["SetIfPending"]
        assert gc.get_referents(held[0]) == [type(held[0])]
        assert sub.try_next() is None
    finally:
        forget_printed_errors()
        b.close_blocking()
        a.close_blocking()


def descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_loops_dropped_unclosed_with_a_read_pending_are_collected_and_give_their_events_back():
    """Each thread starts a read on a loop of its own and ends without closing
    it; the event then waits in a callback queued on a loop that nothing but
    a reference cycle holds."""
    # No push-pull stream comes and goes while descriptors are counted.
    a = Node.start_blocking(local_config(push_pull_interval=3600))
    b = Node.start_blocking(local_config(seeds=[a.local_addr()], push_pull_interval=3600))
    subs = [a.events() for _ in range(50)]
    gc.collect()
    before = descriptors()
    loops = []

    def read_and_drop_the_loop(sub):
        loop = asyncio.new_event_loop()
        loop.run_until_complete(started_next(sub))
        loops.append(weakref.ref(loop))

    threads = [threading.Thread(target=read_and_drop_the_loop, args=(sub,)) for sub in subs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Only what was reported is kept: the error itself would hold its loop.
    unraisable = []
    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda hook: unraisable.append(f"{hook.object!r}: {hook.exc_type.__name__}")
    try:
        b.send_blocking(a.local()[0], 0, b"each")
        back = []

        def collected():
            gc.collect()
            back.extend(event for event in (sub.try_next() for sub in subs) if event is not None)
            return len(back) == len(subs)

        assert eventually(collected, timeout=20), f"{len(back)} of {len(subs)} events came back"
        assert all(user_data(event) == b"each" for event in back)
        assert all(loop() is None for loop in loops)
        assert eventually(lambda: descriptors() == before, timeout=5), (descriptors(), before)
    finally:
        sys.unraisablehook = previous_hook
        b.close_blocking()
        a.close_blocking()
    # A loop collected through a cycle may find its self-pipe's sockets
    # finalised before its own close; asyncio reports that and goes on.
    assert all("BaseEventLoop.__del__" in report for report in unraisable), unraisable
