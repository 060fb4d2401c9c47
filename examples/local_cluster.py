"""Three nodes on loopback: they join, one leaves, the others see it go.

Run from the repository root after `bash tools/setup.sh`:

    .venv/bin/python examples/local_cluster.py
"""

import asyncio

from quorvel import Config, Node

STATES = ("alive", "suspect", "dead", "left")


def local(name, seeds=()):
    # Port 0: the system picks a free port for UDP and TCP alike.
    return Config.local(name=name, bind="127.0.0.1:0", seeds=list(seeds))


async def main():
    first = await Node.start(local("first"))
    others = [await Node.start(local(name, [first.local_addr()])) for name in ("second", "third")]
    nodes = [first, *others]

    while any(len(node.members()) < 3 for node in nodes):
        await asyncio.sleep(0.05)
    print("members seen by first:")
    for name, address, state, incarnation, meta, epoch in first.members():
        print(f"  {name:<8} {address:<22} {STATES[state]}")

    events = first.events()
    leaving = others[-1]
    print(f"{leaving.local()[0]} leaves")
    await leaving.shutdown(2.0)
    while True:
        kind, member, *_ = await asyncio.wait_for(events.next(), 10)
        print(f"  event: {kind} {member[0] if member else ''}")
        if kind == "MemberLeft":
            break
    print("members seen by first:", [member[0] for member in first.members()])

    for node in nodes[:-1]:
        await node.shutdown(1.0)


if __name__ == "__main__":
    asyncio.run(main())
