// The Python class `EventSub`: one subscription to a node's events, holding
// the subscription (its queue behind a lock for one reader at a time) and
// the id of the process that created it. Python code cannot call the
// class: an EventSub comes only from `Node.events`.
//
// The life of a taken event. Every place that handles one on its way to
// Python points here.
//
// 1. Taken: a read takes the event from its EventQueue under the
//    subscription's lock, with its place, the count of events the queue had
//    handed out before it (net/event_hub.h). try_next hands it on at once;
//    a waiting read holds it as a HeldEvent (net/event_sub.h): from here
//    on, whatever holds the event and lets it go without marking it
//    delivered puts it back.
// 2. next_blocking hands it on in the calling thread, and marks it
//    delivered once its tuple is built; a tuple that cannot be built, or a
//    signal that ended the wait, lets the HeldEvent go and the event back.
// 3. next leaves it in its EventHandOver (net/event_sub.h) before the lock
//    goes, so the read holds up no later reader, however long the event
//    then takes to reach Python. The read, the completion and the future
//    share the hand-over; the future's share is a capsule, whose
//    `give_back` is the future's way back (event_sub_type.cpp).
// 4. The completion (settle_next, node_methods.cpp) builds the tuple on a
//    pool thread and sends it in its loop's batch (awaitable.cpp). On the
//    loop's thread, `Settled::after` is told whether the tuple reached the
//    future: true marks the hand-over delivered, false gives the event back.
//    False comes from SetIfPending for a future cancelled first, and for a
//    batch that never reaches its future: a hand-over to a closed loop that
//    failed, or a callback that its loop dropped unrun (closed, or collected
//    with it).
// 5. The future gives it back itself: at once when it is cancelled before
//    the event reached it (wherever the event then is), and, once it holds
//    it, when the task awaiting it is thrown into instead of resumed with
//    it (a time limit that ran out in the same loop iteration). It then
//    reads as cancelled (quorvel/_event_future.py).
// 6. The hand-over ends with the last of the read, the completion and the
//    future; an event held there and not delivered goes back then.
//
// Going back puts the event ahead of everything that no read has taken yet
// (a loss report, the queue), among other given-back events in the order
// they were taken, and wakes a waiting reader. An event that another read took
// after it and has already handed on is not held back for it: with two
// reads pending at once on one subscription, the event given back by the
// first reaches its reader after the one the second took. Until the event
// goes back, its read counts as pending; for a read whose loop has closed,
// that lasts until the hand-over to the closed loop fails (step 4), a moment
// after the close, so a read started at once may take later events first.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "net/event_sub.h"
#include "py/py_ref.h"

namespace quorvel::py {

struct EventSubObject {
  PyObject_HEAD
  std::shared_ptr<net::Subscription> subscription;
  std::uint32_t pid;
};

// The type object, built once per process on first use; null with an
// exception set when it cannot be built. Borrowed.
PyObject* event_sub_type();

// A new EventSub, or null with the exception set.
PyObject* new_event_sub(std::shared_ptr<net::Subscription> subscription, std::uint32_t pid);

// The future of one `next` for `loop`: an EventFuture of the package, which
// gives the read's event back through `hand_over` when its awaiting code
// will never take it. Null with the exception set.
PyRef new_event_future(PyObject* loop, std::shared_ptr<net::EventHandOver> hand_over);

}  // namespace quorvel::py
