"""Fixtures for tests that run nodes on loopback."""

import os
import pathlib
import signal
import socket
import sys
import threading
import time

import pytest

# The helpers sit beside the tests; importlib mode keeps this folder off the path.
sys.path.insert(0, str(pathlib.Path(__file__).parent))

from node_helpers import local_config  # noqa: E402

from quorvel import Node  # noqa: E402


@pytest.fixture
def blocking_node():
    node = Node.start_blocking(local_config())
    yield node
    node.close_blocking()


@pytest.fixture
def silent_listener():
    """A TCP listener that accepts nothing and says nothing: a peer that never answers."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    yield "127.0.0.1:%d" % server.getsockname()[1]
    server.close()


@pytest.fixture
def ctrl_c_after():
    """Sends this process a SIGINT after a delay, as a Ctrl-C would, and
    returns the list that gets the moment it was sent. Python's own handler
    is put in place for the test, so a KeyboardInterrupt comes even where
    the test runs with SIGINT ignored (a shell's background job)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timers = []

    def start(delay):
        sent = []

        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(delay, interrupt)
        timers.append(timer)
        timer.start()
        return sent

    yield start
    for timer in timers:
        timer.cancel()
        timer.join()
    signal.signal(signal.SIGINT, previous)
