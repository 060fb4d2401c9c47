#!/usr/bin/env bash
# Builds and runs the packet benchmark (Release, in build-bench/). Arguments
# go to the benchmark binary, e.g. --benchmark_repetitions=5.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

configure_bench
cmake --build "$ROOT/build-bench" --target packet_bench
"$ROOT/build-bench/proto/bench/packet_bench" "$@"
