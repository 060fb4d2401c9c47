"""Costs of the Python binding, each beside a baseline measured in the same run.

Readers (`stats()`, `members()` of a 64-member view, `key_ids()`) against
building the same Python objects by hand from a tuple: goal within 2x.
Round trips of `send_blocking` and of an awaited `send` to a node in the same
process: goal a median under 200 microseconds.
Resident memory per pending `next()` of an event subscription, beside a bare
asyncio future with a done callback: goal at most 4 KB.
Threads of the completion pool after a burst of 10,000 completions, and after
10,000 cancellations: goal bounded by the runtime, not by the burst.
The last two run in fresh interpreters, so nothing earlier skews them.
"""

import asyncio
import gc
import os
import statistics
import subprocess
import sys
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


PENDING = 10_000
BURST = 10_000


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def io_threads():
    """Threads named quorvel-io: the runtime's workers and the completion pool's."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read().strip() == "quorvel-io"
        except FileNotFoundError:
            pass
    return count


async def settle():
    # Lets the runtime start (or deliver) what was just handed to it.
    for _ in range(50):
        await asyncio.sleep(0.01)
    gc.collect()


def child_pending_next():
    """Prints bytes per pending next() and per bare future, each grown from its own start."""
    node = Node.start_blocking(local("bench-quiet"))
    sub = node.events()

    async def grow(make):
        await settle()
        before = resident_bytes()
        held = [make() for _ in range(PENDING)]
        await settle()
        grown = (resident_bytes() - before) / PENDING
        for future in held:
            future.cancel()
        await settle()
        return grown

    async def run():
        loop = asyncio.get_running_loop()

        def bare():
            future = loop.create_future()
            future.add_done_callback(lambda _: None)
            return future

        # The bare futures first: the memory they free would otherwise make
        # room for them after the next() calls had grown the heap.
        return await grow(bare), await grow(sub.next)

    bare, pending = asyncio.run(run())
    node.close_blocking()
    print(pending, bare)


def child_burst(kind):
    """Prints the completion pool's threads after a burst of `kind`, and the burst's time."""
    import quorvel

    async def completions():
        quorvel.route_to_python(20)
        waits = [quorvel.wait_logs() for _ in range(BURST)]
        await settle()
        start = time.perf_counter()
        node = await Node.start(local("bench-burst"))  # logs "node started"
        await asyncio.gather(*waits)
        elapsed = time.perf_counter() - start
        await node.close()
        return elapsed

    async def cancellations():
        node = await Node.start(local("bench-burst"))
        sub = node.events()
        reads = [sub.next() for _ in range(BURST)]
        await settle()
        for read in reads:
            read.cancel()
        await asyncio.gather(*reads, return_exceptions=True)
        await settle()  # the aborted reads reach the pool meanwhile
        await node.close()
        return 0.0

    elapsed = asyncio.run(completions() if kind == "completions" else cancellations())
    # One worker: every start here asks for the default runtime_threads.
    print(io_threads() - 1, elapsed)


def in_child(*args):
    result = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise RuntimeError(result.stderr)
    return [float(word) for word in result.stdout.split()]


def awaitable_costs():
    pending, bare = in_child("--pending-next")
    verdict = "ok" if pending <= 4096 else "above goal"
    print(f"{'pending next()':<28} {pending:9.0f} B    bare future {bare:9.0f} B    (goal <= 4096 B, {verdict})")
    for kind in ("completions", "cancellations"):
        threads, elapsed = in_child("--burst", kind)
        verdict = "ok" if threads <= 1 else "above goal"
        took = f"all set in {elapsed * 1e3:6.1f} ms" if kind == "completions" else ""
        print(f"{'pool after ' + str(BURST) + ' ' + kind:<30} {threads:4.0f} threads   {took:<22}"
              f"(goal: one, as the runtime's 1 worker; {verdict})")


def main():
    if sys.argv[1:2] == ["--pending-next"]:
        child_pending_next()
        return
    if sys.argv[1:2] == ["--burst"]:
        child_burst(sys.argv[2])
        return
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
    awaitable_costs()


if __name__ == "__main__":
    main()
