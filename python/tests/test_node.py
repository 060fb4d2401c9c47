"""Node readers, the awaitable and blocking machinery, and the checks every method runs first."""

import asyncio
import errno
import math
import os
import time

import pytest

from node_helpers import eventually, eventually_async, local_config, start_cluster
from quorvel import Config, Node, QuorvelClosed

FORK_MESSAGE = "this cluster was created in another process; create clusters after os.fork(), never before"

STATS_KEYS = [
    "local_health",
    "packets_received",
    "decode_errors",
    "decrypt_failures",
    "replays_dropped",
    "probes_sent",
    "probes_failed",
    "indirect_probes",
    "missed_nacks",
    "suspicions",
    "refutations",
    "misdirected",
    "name_conflicts",
    "restarts",
    "members_refused",
    "push_pulls",
    "push_pull_failures",
    "push_pulls_served",
    "state_too_large",
    "gossip_too_large",
    "tcp_pings",
    "tcp_ping_acks",
    "user_messages_sent",
    "user_messages_received",
    "user_messages_dropped",
    "user_messages_too_large",
    "user_queue_overflow",
]


def test_readers_of_a_running_node_then_of_the_closed_node():
    async def main():
        a, b = await start_cluster(2)
        name, address, state, incarnation, meta, epoch = a.local()
        assert (address, state, meta) == (a.local_addr(), 0, {})
        assert isinstance(incarnation, int) and epoch > 1_600_000_000_000
        assert [m[0] for m in a.members()] == [name, b.local()[0]]
        assert a.member(b.local()[0]) == b.local()
        assert a.member(name="nobody") is None
        assert a.key_ids() == [] and a.is_closed() is False
        stats = a.stats()
        assert list(stats) == STATS_KEYS and all(type(v) is int for v in stats.values())
        assert stats["packets_received"] > 0

        await b.close()
        assert b.is_closed() is True
        # The last published views stay readable.
        assert b.local()[0] == b.local()[0] and len(b.members()) == 2
        assert list(b.stats()) == STATS_KEYS
        assert b.events().try_next() is None
        await a.close()

    asyncio.run(main())


def test_a_scoped_address_shows_its_scope_in_the_member_tuple():
    import socket

    scope = socket.if_nametoindex("lo")
    node = Node.start_blocking(local_config(bind=f"[::1%{scope}]:0"))
    try:
        address = node.local()[1]
        assert address == node.local_addr()
        assert address.startswith(f"[::1%{scope}]:")
    finally:
        node.close_blocking()


def test_key_ids_are_eight_hex_digits_key_in_use_first():
    import base64

    first, second = bytes(32), bytes(range(32))
    node = Node.start_blocking(local_config(keys=[first, second]))
    try:
        ids = node.key_ids()
        assert len(ids) == 2 and all(len(i) == 8 and i == i.lower() for i in ids)
        node.key_use_blocking(base64.b64encode(second).decode())
        assert node.key_ids() == [ids[1], ids[0]]
    finally:
        node.close_blocking()


def test_awaitable_and_blocking_results_have_their_shapes(blocking_node):
    async def main():
        node = await Node.start(local_config())
        assert await node.join([]) == 0
        assert await node.join() == 0
        assert await node.broadcast(b"x") == ()
        assert await node.set_meta({"a": "1"}) == ()
        assert await node.leave(1) is False
        assert await node.close() == ()
        assert await node.close() == ()
        assert await node.shutdown(5) is False

    asyncio.run(main())
    assert blocking_node.join_blocking([]) == 0
    assert blocking_node.broadcast_blocking(b"x") is None
    assert blocking_node.set_meta_blocking({"a": "1"}) is None


def test_a_blocking_time_limit_that_runs_out_raises_timeout_error(silent_listener):
    node = Node.start_blocking(local_config())
    try:
        with pytest.raises(TimeoutError, match="^timed out$"):
            node.join_blocking([silent_listener], timeout=0.2)
        # leave and next_blocking report their own limit as a value.
        assert node.events().next_blocking(timeout=0.05) is False
    finally:
        with pytest.raises(TimeoutError, match="^timed out$"):
            node.close_blocking(timeout=0)
        # The shutdown command it handed over still stops the node.
        assert eventually(node.is_closed)


def test_ctrl_c_interrupts_a_blocking_join_within_a_slice(silent_listener, ctrl_c_after):
    node = Node.start_blocking(local_config())
    raised_at = ctrl_c_after(0.3)
    try:
        with pytest.raises(KeyboardInterrupt):
            node.join_blocking([silent_listener])
        # Far below the 10 s connect limit, loose enough for a busy machine.
        assert time.monotonic() - raised_at[0] < 2
    finally:
        node.close_blocking()


def test_a_cancelled_awaitable_raises_cancelled_error_and_stops_its_operation():
    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        waiting = asyncio.ensure_future(sub.next())
        await asyncio.sleep(0.05)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        # The cancelled read let go of the subscription: a read that does not
        # wait gets the next event.
        await b.broadcast(b"after")
        assert await eventually_async(lambda: sub.try_next() is not None, timeout=5)
        await b.close()
        await a.close()

    asyncio.run(main())


def test_a_cancelled_next_loses_no_event():
    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        for round in range(20):
            reading = asyncio.ensure_future(sub.next())
            await b.broadcast(b"m%d" % round)
            # Cancelled as the event arrives: before, during or after the take.
            await asyncio.sleep(0.001 * (round % 5))
            reading.cancel()
            try:
                event = await reading
            except asyncio.CancelledError:
                event = await asyncio.wait_for(sub.next(), 5)
            assert event[0] == "UserMessage" and event[5] == (b"m%d" % round, True)
        assert sub.try_next() is None
        await close_both(a, b)

    async def close_both(a, b):
        await b.close()
        await a.close()

    asyncio.run(main())


def test_awaitable_methods_need_a_running_loop(blocking_node):
    sent_before = blocking_node.stats()["user_messages_sent"]
    for call in (
        lambda: blocking_node.broadcast(b"x"),
        lambda: blocking_node.join([]),
        lambda: blocking_node.events().next(),
        lambda: Node.start(local_config()),
    ):
        with pytest.raises(RuntimeError):
            call()
    assert blocking_node.stats()["user_messages_sent"] == sent_before


def test_close_without_a_loop_raises_and_still_closes():
    node = Node.start_blocking(local_config())
    with pytest.raises(RuntimeError):
        node.close()
    assert eventually(node.is_closed)


def test_a_thousand_concurrent_awaitables_complete():
    async def main():
        node = await Node.start(local_config())
        results = await asyncio.gather(*(node.broadcast(b"%d" % i) for i in range(1000)))
        assert results == [()] * 1000
        await node.close()

    asyncio.run(main())


def test_an_awaitable_keeps_its_node_alive_after_the_node_object_goes():
    async def main():
        node = await Node.start(local_config())
        future = node.leave(5)
        del node
        assert await future is False

    asyncio.run(main())


def test_cancelling_close_and_shutdown_still_stops_the_node():
    async def main():
        a, b = await start_cluster(2)
        closing = asyncio.ensure_future(a.close())
        await asyncio.sleep(0)
        closing.cancel()
        with pytest.raises(asyncio.CancelledError):
            await closing
        shutting = asyncio.ensure_future(b.shutdown(5))
        await asyncio.sleep(0)
        shutting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await shutting
        assert await eventually_async(lambda: a.is_closed() and b.is_closed())

    asyncio.run(main())


# Every method of a Node: the call with arguments that pass every check of
# their own, and with an argument it refuses. Bad types and conversions are
# refused before any state check; a timeout out of range only after the
# process and handle checks (RANGE).
RANGE = "range"
GOOD_KEY = bytes(32)
METHODS = [
    ("members", (), None),
    ("member", ("x",), ((1,), TypeError)),
    ("local", (), None),
    ("local_addr", (), None),
    ("stats", (), None),
    ("events", (), None),
    ("is_closed", (), None),
    ("key_ids", (), None),
    ("join", ([],), (("seed",), TypeError)),
    ("join_blocking", ([], 1), ((["no port"],), ValueError)),
    ("leave", (1,), (("1",), TypeError)),
    ("leave_blocking", (1,), ((None,), TypeError)),
    ("close", (), ((1,), TypeError)),
    ("close_blocking", (1,), ((-1,), ValueError, RANGE)),
    ("shutdown", (1,), ((math.nan,), ValueError, RANGE)),
    ("shutdown_blocking", (1,), ((2.0**64,), ValueError, RANGE)),
    ("send", ("x", 0, b""), (("x", -1, b""), OverflowError)),
    ("send_blocking", ("x", 0, b""), (("x", 0, "text"), TypeError)),
    ("broadcast", (b"",), ((1.5,), TypeError)),
    ("broadcast_blocking", (b"",), ((b"", -0.5), ValueError, RANGE)),
    ("set_meta", ({},), (([("a", "b")],), ValueError)),
    ("set_meta_blocking", ({},), (({"a": 1},), ValueError)),
    ("update_meta", ({},), (({"k": 5},), ValueError)),
    ("update_meta_blocking", ({},), (([],), TypeError)),
    ("key_install", (GOOD_KEY,), ((bytes(31),), ValueError)),
    ("key_use", (GOOD_KEY,), ((bytearray(32),), ValueError)),
    ("key_remove", (GOOD_KEY,), (("c2hvcnQ=",), ValueError)),
    ("key_install_blocking", (GOOD_KEY,), ((GOOD_KEY, "1"), TypeError)),
    ("key_use_blocking", (GOOD_KEY,), ((1,), ValueError)),
    ("key_remove_blocking", (GOOD_KEY,), ((None,), ValueError)),
]


def test_every_node_method_is_covered_by_the_table():
    methods = {name for name in dir(Node) if not name.startswith("_")} - {"start", "start_blocking"}
    assert methods == {name for name, _, _ in METHODS}


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_in_a_forked_child_bad_arguments_come_first_then_the_fork_refusal():
    node = Node.start_blocking(local_config())
    sub = node.events()
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        failures = []
        for name, good, bad in METHODS:
            if bad is not None:
                expected = QuorvelClosed if bad[2:] == (RANGE,) else bad[1]
                try:
                    getattr(node, name)(*bad[0])
                    failures.append(f"{name}: bad arguments accepted")
                except expected:
                    pass
                except BaseException as error:  # noqa: BLE001
                    failures.append(f"{name}: bad arguments raised {error!r}")
            try:
                getattr(node, name)(*good)
                failures.append(f"{name}: accepted")
            except QuorvelClosed as error:
                if str(error) != FORK_MESSAGE:
                    failures.append(f"{name}: {error}")
            except BaseException as error:  # noqa: BLE001
                failures.append(f"{name}: raised {error!r}")
        for name, args in (("try_next", ()), ("next", ()), ("next_blocking", (0,))):
            try:
                getattr(sub, name)(*args)
                failures.append(f"EventSub.{name}: accepted")
            except QuorvelClosed as error:
                if str(error) != FORK_MESSAGE:
                    failures.append(f"EventSub.{name}: {error}")
            except BaseException as error:  # noqa: BLE001
                failures.append(f"EventSub.{name}: raised {error!r}")
        del node, sub  # forgotten in the child, never released
        os.write(write, "\n".join(failures).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        report = pipe.read()
    os.waitpid(child, 0)
    assert report == ""
    # The parent's node is untouched by the child.
    assert node.is_closed() is False and node.local()[2] == 0
    node.close_blocking()


def test_on_a_closed_node_bad_arguments_come_first_then_the_closed_operation():
    async def main():
        node = await Node.start(local_config())
        await node.close()
        for name, good, bad in METHODS:
            method = getattr(node, name)
            if bad is not None:
                with pytest.raises(bad[1]):
                    method(*bad[0])
            if name in ("close", "close_blocking", "shutdown", "shutdown_blocking") or name in (
                "members",
                "member",
                "local",
                "local_addr",
                "stats",
                "events",
                "is_closed",
                "key_ids",
            ):
                continue
            with pytest.raises(QuorvelClosed, match="^the cluster is closed$"):
                result = method(*good)
                if asyncio.isfuture(result):
                    await result
        assert await node.close() == ()
        assert await node.shutdown(1) is False
        assert node.close_blocking() is None
        assert node.shutdown_blocking(1) is False
        assert node.is_closed() is True

    asyncio.run(main())


def test_start_errors():
    async def main():
        taken = await Node.start(local_config())
        future = Node.start(local_config(bind=taken.local_addr()))
        assert asyncio.isfuture(future)
        with pytest.raises(OSError) as raised:
            await future
        assert raised.value.errno == errno.EADDRINUSE
        await taken.close()

    asyncio.run(main())
    with pytest.raises(TypeError, match="cfg"):
        Node.start_blocking("not a config")
    with pytest.raises(ValueError, match="^timeout must be a non-negative number of seconds$"):
        Node.start_blocking(local_config(), timeout=-1)
    node = Node.start_blocking(local_config(), timeout=0)
    assert node.is_closed() is False
    node.close_blocking()


def test_timeout_values_accepted_and_refused(blocking_node):
    for accepted in (0, -0.0, 1e-12, True, 1, 0.5):
        assert blocking_node.leave_blocking(accepted) in (True, False)
    for refused in (-0.5, math.nan, math.inf, -math.inf, 2.0**64):
        with pytest.raises(ValueError, match="^timeout must be a non-negative number of seconds$"):
            blocking_node.leave_blocking(refused)
    for wrong in (None, "1", [1]):
        with pytest.raises(TypeError, match="timeout"):
            blocking_node.leave_blocking(wrong)


def test_join_seed_arguments(blocking_node):
    with pytest.raises(TypeError, match="single str"):
        blocking_node.join_blocking("127.0.0.1:1")
    for refused in ({"127.0.0.1:1"}, (s for s in ["127.0.0.1:1"]), ["127.0.0.1:1", 5]):
        with pytest.raises(TypeError, match="seeds"):
            blocking_node.join_blocking(refused)
    assert blocking_node.join_blocking(()) == 0


JOIN_REASON = ' "host:port" with an IP address or a DNS name'
SCOPE_NOTE = '; the scope after "%" must be a number, the interface index'
BRACKETS_NOTE = "; an IPv6 address with a port needs square brackets, as in [::1]:7946"
# The reasons a Config gives for the same seeds.
NUMERIC_HOST = (
    " must not hold a host of numbers only, such as 010.0.0.1 or 1.2.3, unless it is a plain IP address: "
    "the resolver would read it as another address"
)
PORT_0 = " must have a port other than 0"

# The first refused seed's text, trimmed and whole, or the interpreter's own
# encoding error for a text UTF-8 cannot carry, as every text argument gives.
SEED_REFUSALS = [
    (["localhost:1", "  bad seed  ", "worse"], ValueError, "seed bad seed is not" + JOIN_REASON),
    (["a\x00b:1"], ValueError, "seed a\x00b:1 is not" + JOIN_REASON),
    ([" \t\x00\x00:1\n"], ValueError, "seed \x00\x00:1 is not" + JOIN_REASON),
    (["\udcff:1"], UnicodeEncodeError, None),
    (["bad seed", "\udcff:1"], UnicodeEncodeError, None),
    # A NUL inside a literal is refused, not read as the text before it.
    (["127.0.0.1\x00junk:7946"], ValueError, "seed 127.0.0.1\x00junk:7946 is not" + JOIN_REASON),
    (["[::1\x00junk]:7946"], ValueError, "seed [::1\x00junk]:7946 is not" + JOIN_REASON),
    # The scope is a number: the missing brackets, or the NUL, is the fault.
    (["fe80::1%1:7946"], ValueError, "seed fe80::1%1:7946 is not" + JOIN_REASON + BRACKETS_NOTE),
    (["[fe80::1%1\x00]:7946"], ValueError, "seed [fe80::1%1\x00]:7946 is not" + JOIN_REASON),
    # Hosts of numbers only that the resolver would read as another address;
    # names with number labels before them pass.
    (
        ["localhost:1", "node1.example:1", "cafe.de:1", "123abc.example:1", "10.0.0.1.:1", " 010.0.0.1:7301 "],
        ValueError,
        "seed 010.0.0.1:7301" + NUMERIC_HOST,
    ),
    (["1.2.3:7301"], ValueError, "seed 1.2.3:7301" + NUMERIC_HOST),
    (["0x0a.1:7301"], ValueError, "seed 0x0a.1:7301" + NUMERIC_HOST),
    (["0177.0.0.1:7301"], ValueError, "seed 0177.0.0.1:7301" + NUMERIC_HOST),
    (["127.1:7946"], ValueError, "seed 127.1:7946" + NUMERIC_HOST),
    (["2130706433:7946"], ValueError, "seed 2130706433:7946" + NUMERIC_HOST),
    # Port 0, where no peer listens.
    (["localhost:1", " 127.0.0.1:0 "], ValueError, "seed 127.0.0.1:0" + PORT_0),
    (["[::1]:0"], ValueError, "seed [::1]:0" + PORT_0),
    (["localhost:0"], ValueError, "seed localhost:0" + PORT_0),
]


@pytest.mark.parametrize("seeds, error, message", SEED_REFUSALS)
def test_join_seed_texts_refused(blocking_node, seeds, error, message):
    for join in (blocking_node.join_blocking, blocking_node.join):
        with pytest.raises(error) as raised:
            join(seeds)
        if message is not None:
            assert str(raised.value) == message
    if error is UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            blocking_node.member("\udcff")


def test_a_join_seed_with_an_interface_name_for_its_scope_says_what_the_scope_must_be(blocking_node):
    for join in (blocking_node.join_blocking, blocking_node.join):
        with pytest.raises(ValueError) as raised:
            join(["[fe80::1%lo]:7946"])
        assert str(raised.value) == "seed [fe80::1%lo]:7946 is not" + JOIN_REASON + SCOPE_NOTE


def test_a_node_that_served_a_join_restarts_on_its_port_at_once():
    seed = Node.start_blocking(local_config())
    joiner = Node.start_blocking(local_config(seeds=[seed.local_addr()]))
    try:
        assert eventually(lambda: len(seed.members()) == 2)
        address = seed.local_addr()
        seed.close_blocking()
        # The seed closed the join's stream first, so its port holds a TIME-WAIT entry.
        seed = Node.start_blocking(local_config(bind=address))
        # The port of a running node is still refused, with the errno and
        # text a socket of Python's own would carry, and no subclass.
        with pytest.raises(OSError) as raised:
            Node.start_blocking(local_config(bind=address))
        assert type(raised.value) is OSError
        assert raised.value.errno == errno.EADDRINUSE
        assert raised.value.strerror == os.strerror(errno.EADDRINUSE)
        assert raised.value.args == (errno.EADDRINUSE, os.strerror(errno.EADDRINUSE))
    finally:
        seed.close_blocking()
        joiner.close_blocking()


def test_a_node_dropped_without_leave_or_close_warns_and_stops():
    import gc

    import quorvel._quorvel as ext

    node = Node.start_blocking(local_config())
    sub = node.events()
    ext.route_to_python(30)
    try:
        ext.drain_logs()
        del node
        gc.collect()
        # The aborted actor closes the subscription's queue as it ends.
        assert sub.next_blocking(timeout=5) is None
        records, _ = ext.drain_logs()
        assert (30, "quorvel_net", "node dropped without leave() or close(); peers will see a crash") in records
    finally:
        ext.route_to_stderr()


def test_exiting_right_after_awaitables_complete_is_clean():
    # A completion thread may still be finishing its step when the
    # interpreter exits; the exit ends it without touching freed state.
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent(
        """
        import asyncio
        from quorvel import Config, Node

        async def main():
            node = await Node.start(Config.local(name="exit", bind="127.0.0.1:0"))
            for _ in range(20):
                await asyncio.gather(*(node.broadcast(b"x") for _ in range(20)))
            await node.shutdown(0.5)

        asyncio.run(main())
        """
    )
    # The window is narrow: a run hits it one time in ten or so.
    for _ in range(15):
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr


def test_an_ipv6_address_shows_in_brackets():
    import socket

    try:
        probe = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        probe.bind(("::1", 0))
        probe.close()
    except OSError:
        pytest.skip("no IPv6 loopback")
    node = Node.start_blocking(local_config(bind="[::1]:0"))
    try:
        assert node.local_addr().startswith("[::1]:")
        assert node.local()[1] == node.local_addr()
    finally:
        node.close_blocking()


ABANDONED_START = (
    "node start abandoned; the half-started node was stopped, and a peer that took in its join will see it fail"
)
DROPPED_NODE = "node dropped without leave() or close(); peers will see a crash"


def _start_timed_out(seed, _joining):
    with pytest.raises(TimeoutError, match="^timed out$"):
        Node.start_blocking(local_config(seeds=[seed]), timeout=0.5)


def _start_cancelled(seed, joining):
    async def main():
        starting = asyncio.ensure_future(Node.start(local_config(seeds=[seed])))
        # Cancelled once the start is in its join, with a node behind it.
        assert await asyncio.get_running_loop().run_in_executor(None, joining)
        starting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await starting

    asyncio.run(main())


@pytest.mark.parametrize(
    "give_up",
    [
        pytest.param(_start_timed_out, id="blocking start timed out in its join"),
        pytest.param(_start_cancelled, id="awaited start cancelled in its join"),
    ],
)
def test_a_start_that_gave_its_caller_nothing_stops_its_node_as_abandoned(give_up):
    import socket

    import quorvel._quorvel as ext

    # A peer that takes the join's connection and never answers.
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    silent.settimeout(20)
    taken = []

    def joining():
        try:
            taken.append(silent.accept()[0])
        except OSError:
            return False
        return True

    records = []

    def logged(message):
        records.extend(ext.drain_logs()[0])
        return any(record[2] == message for record in records)

    ext.route_to_python(30)
    try:
        ext.drain_logs()
        give_up("127.0.0.1:%d" % silent.getsockname()[1], joining)
        assert eventually(lambda: logged(ABANDONED_START), timeout=10)
        assert (30, "quorvel_net", ABANDONED_START) in records
        # The start's handle goes right after the node is stopped; its end
        # must not add the crash warning.
        time.sleep(0.2)
        assert not logged(DROPPED_NODE)
    finally:
        ext.route_to_stderr()
        for connection in taken:
            connection.close()
        silent.close()


def test_a_start_whose_loop_closed_first_closes_its_node_at_once(silent_listener):
    import socket
    import sys

    import quorvel._quorvel as ext

    peer = Node.start_blocking(local_config())

    async def start_and_return():
        # The silent seed holds the join, and so the start, until its
        # tcp_timeout: the loop is closed before the node comes.
        Node.start(local_config(seeds=[peer.local_addr(), silent_listener], tcp_timeout=0.5))

    def port_free(address):
        host, port = address.rsplit(":", 1)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind((host, int(port)))
            return True
        except OSError:
            return False
        finally:
            probe.close()

    records = []
    ext.route_to_python(30)
    try:
        ext.drain_logs()
        asyncio.run(start_and_return())
        assert eventually(lambda: len(peer.members()) == 2, timeout=5)
        orphan = next(member[1] for member in peer.members() if member[0] != peer.local()[0])
        assert not port_free(orphan)
        # Nobody can take that node any more; it must not live on in the
        # error printed for the closed loop.
        assert eventually(lambda: port_free(orphan), timeout=10), "the node lives on"
        # The caller never held it: stopped as an abandoned start, not as a
        # dropped node.
        records.extend(ext.drain_logs()[0])
        messages = [record[2] for record in records]
        assert ABANDONED_START in messages
        assert DROPPED_NODE not in messages
    finally:
        ext.route_to_stderr()
        for name in ("last_exc", "last_type", "last_value", "last_traceback"):
            if hasattr(sys, name):
                delattr(sys, name)
        peer.close_blocking()
