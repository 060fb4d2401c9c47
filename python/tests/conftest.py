"""Fixtures for tests that run nodes on loopback."""

import pathlib
import socket
import sys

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
