"""Helpers for tests that run nodes on loopback."""

import asyncio
import itertools
import os
import time

from quorvel import Config, Node

_numbers = itertools.count()


def local_config(**fields):
    """The local preset on a loopback port the system picks, under a fresh name."""
    fields.setdefault("name", f"t{os.getpid()}-{next(_numbers)}")
    fields.setdefault("bind", "127.0.0.1:0")
    return Config.local(**fields)


def eventually(predicate, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


async def eventually_async(predicate, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        await asyncio.sleep(step)
    return predicate()


def names_of(node):
    return sorted(member[0] for member in node.members())


async def start_cluster(count, **fields):
    """`count` nodes joined through the first; every one sees all the others."""
    first = await Node.start(local_config(**fields))
    rest = [await Node.start(local_config(seeds=[first.local_addr()], **fields)) for _ in range(count - 1)]
    nodes = [first, *rest]
    expected = sorted(node.local()[0] for node in nodes)
    assert await eventually_async(lambda: all(names_of(node) == expected for node in nodes))
    return nodes


async def close_all(nodes):
    for node in nodes:
        await node.close()
