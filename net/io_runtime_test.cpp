#include "net/io_runtime.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>
#include <limits>
#include <string>
#include <thread>

namespace quorvel::net {
namespace {

TEST(IoRuntime, WorkersAreNamedAndRunHandlers) {
  auto runtime = IoRuntime::start(2);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ((*runtime)->thread_count(), 2u);

  std::promise<std::string> name;
  asio::post((*runtime)->executor(), [&name] { name.set_value(current_thread_name()); });
  EXPECT_EQ(name.get_future().get(), "quorvel-io");
  runtime->reset();  // stops and joins with work still held
}

// A count no machine can run is an error value at once: no thread is
// started, nothing is thrown.
TEST(IoRuntime, ACountBeyondTheSystemFailsAtOnce) {
  for (const std::size_t threads : {std::size_t{1} << 62, std::numeric_limits<std::size_t>::max()}) {
    auto runtime = IoRuntime::start(threads);
    ASSERT_FALSE(runtime.has_value()) << threads;
    EXPECT_EQ(runtime.error().category(), std::generic_category()) << threads;
  }
}

TEST(ThreadName, LongNamesAreCut) {
  std::promise<std::string> name;
  std::thread([&name] {
    set_current_thread_name("a-name-longer-than-fifteen-bytes");
    name.set_value(current_thread_name());
  }).join();
  EXPECT_EQ(name.get_future().get(), "a-name-longer-t");
}

}  // namespace
}  // namespace quorvel::net
