// A node in a process of its own, for tests that kill it: starts a node on
// loopback that joins the seed given as its first argument, prints
// "ready <port>" and then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "net/config.h"
#include "net/io_runtime.h"
#include "net/node_start.h"
#include "net/node_testing.h"
#include "net/seed.h"

int main(int argc, char** argv) {
  using namespace quorvel::net;
  if (argc < 3) return 2;
  auto seed = parse_seed(argv[1]);
  if (!seed) return 2;
  Config config = preset_config(Preset::Local, argv[2]);
  config.bind = SocketAddr::v4({127, 0, 0, 1}, 0);
  config.seeds = {*seed};
  auto runtime = IoRuntime::start(1);
  if (!runtime) return 3;
  auto started = testing::start(**runtime, std::move(config));
  if (!started) return 4;
  const std::shared_ptr<NodeHandle> node = started->take();
  std::printf("ready %u\n", static_cast<unsigned>(node->local_addr.port));
  std::fflush(stdout);
  for (;;) ::pause();
}
