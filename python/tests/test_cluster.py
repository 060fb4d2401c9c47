"""Whole clusters on loopback: joining, failures, leaving, messages, metadata, keys and refusals."""

import asyncio
import base64
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from node_helpers import close_all, eventually_async, local_config, names_of, start_cluster
from quorvel import (
    KeyringError,
    MessageTooLarge,
    MetaTooLarge,
    Node,
    NotAMember,
    QuorvelClosed,
    generate_key,
)


async def next_of_kind(sub, kinds, timeout=10):
    """The next event whose kind is one of `kinds`, skipping others."""

    async def read():
        while True:
            event = await sub.next()
            if event is None or event[0] in kinds:
                return event

    return await asyncio.wait_for(read(), timeout)


def test_three_nodes_join_and_see_each_other():
    async def main():
        nodes = await start_cluster(3)
        for node in nodes:
            assert all(member[2] == 0 for member in node.members())
        await close_all(nodes)

    asyncio.run(main())


def test_a_killed_node_is_seen_suspect_then_dead():
    async def main():
        a, b = await start_cluster(2)
        child = subprocess.Popen(
            [
                sys.executable,
                "-c",
                textwrap.dedent(
                    f"""
                    import sys, time
                    from quorvel import Config, Node
                    node = Node.start_blocking(Config.local(name="victim", bind="127.0.0.1:0",
                                                            seeds=[{a.local_addr()!r}]))
                    print("up", flush=True)
                    time.sleep(60)
                    """
                ),
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            assert child.stdout.readline().strip() == "up"
            assert await eventually_async(lambda: "victim" in names_of(a) and "victim" in names_of(b))
            sub = b.events()
            child.send_signal(signal.SIGKILL)
            child.wait()
            suspect = await next_of_kind(sub, {"MemberSuspect", "MemberDead"})
            assert suspect[0] == "MemberSuspect" and suspect[1][0] == "victim" and suspect[1][2] == 1
            dead = await next_of_kind(sub, {"MemberDead"}, timeout=20)
            assert dead[1][0] == "victim" and dead[1][2] == 2
            assert "victim" not in names_of(b)
            assert b.member("victim")[2] == 2
        finally:
            child.kill()
            child.wait()
        await close_all([a, b])

    asyncio.run(main())


def test_leave_then_close():
    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        assert await b.leave(5) is False
        left = await next_of_kind(sub, {"MemberLeft"})
        assert left[1][0] == b.local()[0] and left[1][2] == 3
        assert b.local()[2] == 3 and b.is_closed() is False
        with pytest.raises(QuorvelClosed, match="^this node has left the cluster$"):
            await b.broadcast(b"x")
        assert await b.leave(5) is False
        await b.close()
        assert b.is_closed()
        assert names_of(a) == [a.local()[0]]
        await a.close()

    asyncio.run(main())


def test_shutdown_whose_leave_runs_out_returns_true():
    async def main():
        a, b = await start_cluster(2)
        assert await b.shutdown(0) is True
        assert b.is_closed()
        assert b.shutdown_blocking(0) is False
        await a.close()

    asyncio.run(main())


def test_a_user_message_and_a_broadcast_arrive_once():
    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        name_b = b.local()[0]
        await b.send(a.local()[0], a.local()[5], b"direct")
        assert b.send_blocking(a.local()[0], 0, bytearray(b"blocking")) is None
        await b.broadcast(b"to all")
        received = []
        for _ in range(3):
            event = await next_of_kind(sub, {"UserMessage"})
            assert event[1][0] == name_b and event[2:5] == (None, None, None)
            received.append(event[5])
        assert sorted(received) == sorted([(b"direct", False), (b"blocking", False), (b"to all", True)])
        await asyncio.sleep(1)  # gossip retransmits: a second copy would show by now
        assert all(event is None or event[0] != "UserMessage" for event in iter(sub.try_next, None))
        await close_all([a, b])

    asyncio.run(main())


# Caller-owned objects that other threads change while a call copies them:
# the call must see one state of the object, whole (and never crash). With
# the interpreter lock the copy cannot interleave with a change; without it
# (the free-threaded build) the object's critical section is what holds.
def keep_changing(change):
    """Runs `change(i)` for i = 0, 1, ... on two threads until the block ends."""
    stop = threading.Event()

    def run(start):
        i = start
        while not stop.is_set():
            change(i)
            i += 1

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]

    class Running:
        def __enter__(self):
            for thread in threads:
                thread.start()

        def __exit__(self, *exc):
            stop.set()
            for thread in threads:
                thread.join()

    return Running()


def test_a_bytearray_resized_during_sends_arrives_as_one_of_its_states():
    states = (b"a" * 10, b"b" * 3000, b"c" * 700)
    sends = 150

    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        name_a = a.local()[0]
        data = bytearray(states[0])

        def assign(i):
            data[:] = states[i % len(states)]

        with keep_changing(assign):
            blocking = asyncio.to_thread(lambda: [b.send_blocking(name_a, 0, data) for _ in range(sends)])
            for _ in range(sends):
                await b.send(name_a, 0, data)
            await blocking
        for _ in range(2 * sends):
            event = await next_of_kind(sub, {"UserMessage"})
            assert event[5][0] in states, (len(event[5][0]), event[5][0][:1])
        await close_all([a, b])

    asyncio.run(main())


def test_a_dict_changed_during_update_meta_is_read_as_one_of_its_states(blocking_node):
    base = [f"k{i:02}" for i in range(20)]
    extra = {f"e{i:02}": "x" for i in range(20)}
    changes = dict.fromkeys(base, "a")

    def change(i):
        # Each step is one operation on the dict: the values of `base`
        # change all at once; `extra` grows and shrinks the dict key by key.
        step = i % 4
        if step < 2:
            changes.update(dict.fromkeys(base, "ab"[step]))
        elif step == 2:
            changes.update(extra)
        else:
            for key in extra:
                changes.pop(key, None)

    with keep_changing(change):
        for _ in range(200):
            blocking_node.update_meta_blocking(changes)
            meta = blocking_node.local()[4]
            assert len({meta[key] for key in base}) == 1, meta
            assert all(meta.get(key, "x") == "x" for key in extra), meta


def test_metadata_changes_arrive_with_the_previous_metadata():
    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        name_b = b.local()[0]
        await b.set_meta({"a": "1", "b": "1", "c": "1"})
        updated = await next_of_kind(sub, {"MemberUpdated"})
        assert updated[1][0] == name_b and updated[1][4] == {"a": "1", "b": "1", "c": "1"} and updated[2] == {}
        await b.update_meta({"b": "2", "a": None})
        updated = await next_of_kind(sub, {"MemberUpdated"})
        assert list(updated[1][4].items()) == [("b", "2"), ("c", "1")]
        assert updated[2] == {"a": "1", "b": "1", "c": "1"}
        assert b.update_meta_blocking({"d": "4"}) is None
        assert list(b.local()[4].items()) == [("b", "2"), ("c", "1"), ("d", "4")]
        # Two changes at once both land.
        await asyncio.gather(b.update_meta({"x": "1"}), b.update_meta({"y": "1"}))
        assert {"x", "y"} <= set(b.local()[4])
        await b.set_meta({})
        assert b.local()[4] == {}
        await close_all([a, b])

    asyncio.run(main())


def test_key_rotation_across_three_nodes_keeps_them_in_contact():
    old, new = generate_key(), generate_key()

    async def main():
        nodes = await start_cluster(3, keys=[old])
        for node in nodes:
            await node.key_install(new)
        for node in nodes:
            await node.key_use(new)
        for node in nodes:
            await node.key_remove(old)
        new_id = nodes[0].key_ids()
        assert len(new_id) == 1 and all(node.key_ids() == new_id for node in nodes)
        # Still in contact under the new key: a broadcast reaches everyone.
        subs = [node.events() for node in nodes[1:]]
        await nodes[0].broadcast(b"rotated")
        for sub in subs:
            event = await next_of_kind(sub, {"UserMessage"})
            assert event[5] == (b"rotated", True)
        stats_before = [node.stats()["decrypt_failures"] for node in nodes]
        await asyncio.sleep(1)
        assert all(len(node.members()) == 3 for node in nodes)
        assert [node.stats()["decrypt_failures"] for node in nodes] == stats_before
        await close_all(nodes)

    asyncio.run(main())


def test_a_slow_subscriber_sees_events_lost_with_the_count():
    async def main():
        a = await Node.start(local_config(event_buffer=2))
        b = await Node.start(local_config(seeds=[a.local_addr()]))
        assert await eventually_async(lambda: len(a.members()) == 2)
        sub = a.events()
        for i in range(7):
            await b.broadcast(b"%d" % i)
        assert await eventually_async(lambda: a.stats()["user_messages_received"] >= 7)
        lost = sub.try_next()
        assert lost == ("EventsLost", None, None, None, 5, None)
        # Gossip may deliver broadcasts in any order; the two kept are the
        # last two that arrived.
        kept = [sub.try_next() for _ in range(2)]
        assert all(event[0] == "UserMessage" for event in kept)
        assert len({event[5][0] for event in kept}) == 2
        assert sub.try_next() is None
        await close_all([a, b])

    asyncio.run(main())


def test_every_refusal_raises_its_exception_with_its_message():
    async def main():
        a, b = await start_cluster(2, max_user_message=100, max_user_broadcast=50, max_meta_bytes=32)
        name_b = b.local()[0]
        cases = [
            (a.send(a.local()[0], 0, b"x"), NotAMember),
            (a.send("nobody", 0, b"x"), NotAMember),
            (a.send(name_b, 12345, b"x"), NotAMember),
            (a.send(name_b, 0, bytes(101)), MessageTooLarge),
            (a.broadcast(bytes(51)), MessageTooLarge),
            (a.set_meta({"k": "v" * 64}), MetaTooLarge),
            (a.set_meta({"": "v"}), ValueError),
            (a.key_install(bytes(32)), KeyringError),
            (a.key_use(bytes(32)), KeyringError),
        ]
        for future, error in cases:
            with pytest.raises(error) as raised:
                await future
            assert str(raised.value)
        assert await a.send(name_b, 0, bytes(100)) == ()
        assert await a.broadcast(bytes(50)) == ()
        with pytest.raises(ValueError, match="^meta keys must be non-empty$"):
            await a.set_meta({"": "v"})
        with pytest.raises(MetaTooLarge, match="^encoded metadata is larger than max_meta_bytes$"):
            a.set_meta_blocking({"k": "v" * 64})
        with pytest.raises(ValueError, match="^meta must be a mapping of str to str$"):
            a.set_meta([("a", "b")])
        with pytest.raises(ValueError, match="^meta value for k must be a str or None$"):
            a.update_meta({"k": 5})
        with pytest.raises(ValueError, match="^a key must be 32 bytes, or base64 text of 32 bytes$"):
            a.key_install(base64.b64encode(bytes(31)).decode())
        await close_all([a, b])
        with pytest.raises(QuorvelClosed, match="^the cluster is closed$"):
            await a.send(name_b, 0, b"x")

    asyncio.run(main())


def test_keyring_refusals_on_an_encrypted_node():
    in_use, other = generate_key(), generate_key()

    async def main():
        node = await Node.start(local_config(keys=[in_use]))
        with pytest.raises(KeyringError):
            await node.key_use(other)
        with pytest.raises(KeyringError):
            await node.key_remove(in_use)
        assert await node.key_install(in_use) == ()
        assert await node.key_remove(other) == ()
        await node.key_install(other)
        with pytest.raises(KeyringError):
            node.key_remove_blocking(in_use)
        assert len(node.key_ids()) == 2
        await node.close()

    asyncio.run(main())


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_the_event_tuple_shapes():
    async def main():
        a, b = await start_cluster(2)
        sub = a.events()
        c = await Node.start(local_config(seeds=[a.local_addr()]))
        joined = await next_of_kind(sub, {"MemberJoined"})
        assert joined[0] == "MemberJoined" and joined[1] == a.member(c.local()[0]) and joined[2:] == (None,) * 4
        await close_all([c, b, a])
        while (event := await sub.next()) is not None:
            assert len(event) == 6
        assert await sub.next() is None
        assert sub.next_blocking() is None and sub.try_next() is None

    asyncio.run(main())
