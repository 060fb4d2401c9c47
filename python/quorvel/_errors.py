"""Exceptions raised by quorvel.

The extension module looks these classes up here by name, so their names and
constructor arguments are part of its contract.
"""

__all__ = [
    "QuorvelError",
    "QuorvelClosed",
    "KeyringError",
    "JoinError",
    "MetaTooLarge",
    "MessageTooLarge",
    "NotAMember",
    "ConfigError",
]


class QuorvelError(Exception):
    """Base class of every error quorvel raises itself."""


class QuorvelClosed(QuorvelError):
    """The node is closed or has left, or was created in another process."""


class KeyringError(QuorvelError):
    """A key change the keyring refuses."""


class JoinError(QuorvelError):
    """No seed resolved to an address, or none answered."""


class MetaTooLarge(QuorvelError):
    """Encoded metadata is larger than max_meta_bytes."""


class MessageTooLarge(QuorvelError):
    """A user message or broadcast is larger than its limit."""


class NotAMember(QuorvelError):
    """The addressed member is not live at that epoch."""


class ConfigError(QuorvelError, ValueError):
    """A configuration value is refused; `field` names the setting."""

    def __init__(self, message, field):
        super().__init__(message, field)
        self.field = field

    def __str__(self):
        return str(self.args[0])
