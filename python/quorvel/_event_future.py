"""The future that ``EventSub.next`` returns.

An event travels from the node to this future on threads of its own, while
the code awaiting it may give up at any moment. Wherever the event would
otherwise be lost, it goes back to its subscription, and a later read of
that subscription returns it:

- the future is cancelled, whether the read had taken the event already or
  not;
- the future got the event, but the task awaiting it was cancelled before it
  resumed (``asyncio.wait_for`` or ``asyncio.timeout`` whose time ran out in
  the same loop iteration), so the awaiting code never takes the result.
  The future then reads as cancelled: the event is no longer its result.

In every other way it is an ordinary asyncio future. The extension module
makes these futures and passes the callable that gives the event back; the
class is looked up here by name. The whole life of a taken event is told in
the extension's source, py/event_sub_type.h.
"""

import asyncio

__all__ = ["EventFuture"]


class EventFuture(asyncio.Future):
    __slots__ = ("_give_back", "_given_back")

    def __init__(self, give_back, *, loop):
        super().__init__(loop=loop)
        self._give_back = give_back
        self._given_back = False

    def cancel(self, msg=None):
        if not super().cancel(msg):
            return False
        # At once, not from a done callback: a read the caller starts right
        # after the cancel must find the event back in its place.
        self._give_back()
        return True

    def __await__(self):
        if not self.done():
            self._asyncio_future_blocking = True
            try:
                yield self
            except BaseException:
                # Thrown in instead of resuming with the result: whatever
                # this future holds never reaches the awaiting code.
                if self.done() and not self.cancelled():
                    self._given_back = True
                    self._give_back()
                raise
        if not self.done():
            raise RuntimeError("await wasn't used with future")
        return self.result()

    __iter__ = __await__

    # The event went back to its subscription; returning it here as well
    # would deliver it twice. So the future answers as a cancelled one does,
    # its repr included.

    def __repr__(self):
        if self._given_back:
            return f"<{type(self).__name__} cancelled>"
        return super().__repr__()

    def cancelled(self):
        return self._given_back or super().cancelled()

    def result(self):
        if self._given_back:
            raise asyncio.CancelledError("the event went back to its subscription")
        return super().result()

    def exception(self):
        if self._given_back:
            raise asyncio.CancelledError("the event went back to its subscription")
        return super().exception()
