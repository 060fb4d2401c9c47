"""Cluster membership over SWIM-family gossip, with encrypted packets."""

from . import _errors, _quorvel
from ._errors import *  # noqa: F403
from ._quorvel import *  # noqa: F403

__all__ = [*_quorvel.__all__, *_errors.__all__]
