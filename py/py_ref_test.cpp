#include "py/py_ref.h"

#include <gtest/gtest.h>

namespace quorvel::py {
namespace {

// A release on a thread that was never attached, outside the interpreter's
// exit, is a bug: debug builds stop on it. Release builds leave the object
// alone (no thread state to release it with); the pointer below is never
// touched, which is what lets a fake one stand in.
TEST(PyRefDeathTest, AReleaseWithoutAThreadStateStopsDebugBuilds) {
  alignas(PyObject) static unsigned char fake[sizeof(PyObject)]{};
  EXPECT_DEBUG_DEATH(release_ref(reinterpret_cast<PyObject*>(fake)), "without a thread state");
}

}  // namespace
}  // namespace quorvel::py
