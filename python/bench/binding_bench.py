"""Costs of the Python binding, each beside a baseline measured in the same run.

Readers (`stats()`, `members()` of a 64-member view, `key_ids()`) against
building the same Python objects by hand from a tuple: goal within 2x.
Round trips of `send_blocking` and of an awaited `send` to a node in the same
process: goal a median under 200 microseconds.
"""

import asyncio
import statistics
import time
import timeit

from quorvel import Config, Node, generate_key

MEMBERS = 64
ROUNDS = 2000


def local(name, **fields):
    return Config.local(name=name, bind="127.0.0.1:0", **fields)


def per_call(function, number):
    """Median seconds per call over five timed runs of `number` calls."""
    return statistics.median(timeit.repeat(function, number=number, repeat=5)) / number


def report(name, measured, baseline, goal):
    ratio = measured / baseline
    verdict = "ok" if ratio <= goal else "above goal"
    print(f"{name:<28} {measured * 1e6:9.2f} us   baseline {baseline * 1e6:9.2f} us   "
          f"ratio {ratio:5.2f} (goal <= {goal}x, {verdict})")


def readers(nodes):
    node = nodes[0]
    members = node.members()
    assert len(members) == MEMBERS
    # The same objects, made by hand from plain tuples: the floor of any
    # reader that hands out new Python objects.
    raw_members = tuple((m[0], m[1], m[2], m[3], tuple(m[4].items()), m[5]) for m in members)
    raw_stats = tuple(node.stats().items())
    raw_keys = tuple(node.key_ids())

    def by_hand_members():
        return [(n, a, s, i, dict(meta), e) for n, a, s, i, meta, e in raw_members]

    def by_hand_stats():
        return dict(raw_stats)

    def by_hand_keys():
        return [str(k) for k in raw_keys]

    report("stats()", per_call(node.stats, ROUNDS), per_call(by_hand_stats, ROUNDS), 2)
    report(f"members() of {MEMBERS}", per_call(node.members, 200), per_call(by_hand_members, 200), 2)
    report("key_ids()", per_call(node.key_ids, ROUNDS), per_call(by_hand_keys, ROUNDS), 2)


def round_trips(sender, receiver_name):
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        sender.send_blocking(receiver_name, 0, b"x")
        samples.append(time.perf_counter() - start)
    blocking = statistics.median(samples)

    async def awaited():
        times = []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            await sender.send(receiver_name, 0, b"x")
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    awaited_median = asyncio.run(awaited())
    for name, median in (("send_blocking round trip", blocking), ("awaited send round trip", awaited_median)):
        verdict = "ok" if median < 200e-6 else "above goal"
        print(f"{name:<28} {median * 1e6:9.2f} us   median (goal < 200 us, {verdict})")


def main():
    key = generate_key()
    first = Node.start_blocking(local("bench-0", keys=[key]))
    nodes = [first]
    for i in range(1, MEMBERS):
        nodes.append(Node.start_blocking(local(f"bench-{i}", keys=[key], seeds=[first.local_addr()])))
    deadline = time.monotonic() + 60
    while len(first.members()) < MEMBERS and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        readers(nodes)
        round_trips(first, nodes[1].local()[0])
    finally:
        for node in nodes:
            node.close_blocking()


if __name__ == "__main__":
    main()
