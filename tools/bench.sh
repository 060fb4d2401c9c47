#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/) and runs them; each prints
# its figures and their ratios to a baseline measured in the same run.
#   bash tools/bench.sh              all of them
#   bash tools/bench.sh packet_bench --benchmark_repetitions=5
# Arguments after the name go to that benchmark binary.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

declare -A BENCHMARKS=(
  [packet_bench]=proto/bench/packet_bench  # sealing and opening against the bare cipher
  [meta_tags_bench]=proto/bench/meta_tags_bench  # metadata tag check at 8 and 60 KB against a plain walk
  [core_bench]=core/bench/core_bench       # member table and replay window at small and full size
  [assembly_bench]=core/bench/assembly_bench  # datagram assembly from short and long gossip queues
  [push_pull_bench]=core/bench/push_pull_bench  # one push-pull exchange at 64, 1,024 and 8,192 members
  [datagram_bench]=core/bench/datagram_bench  # on_datagram for a Ping answered with gossip, against the bare cipher
  [simulation_bench]=core/bench/simulation_bench  # whole-cluster figures on the simulation (a few minutes)
  [runtime_bench]=net/bench/runtime_bench     # channel, event hub and disabled log sites against plain baselines
  [node_bench]=net/bench/node_bench        # a node answering sealed Pings on loopback against a plain echo loop
)
# binding_bench (python/bench/binding_bench.py): readers against objects built
# by hand, the round trip of a send, blocking and awaited, the memory of a
# pending next() and the completion pool's threads after a burst.
ORDER=(packet_bench meta_tags_bench core_bench assembly_bench push_pull_bench datagram_bench runtime_bench node_bench
  simulation_bench)

# The binding's figures, from Python against the installed package.
run_python_bench() {
  [[ -x $VENV/bin/python ]] || die "no venv at $VENV; run: bash tools/setup.sh"
  install_package
  "$VENV/bin/python" "$ROOT/python/bench/binding_bench.py" "$@"
}

configure_bench
if (($# > 0)); then
  name="$1"
  shift
  if [[ $name == binding_bench ]]; then
    run_python_bench "$@"
    exit
  fi
  [[ -n ${BENCHMARKS[$name]:-} ]] || die "no benchmark '$name'; one of: ${ORDER[*]}"
  cmake --build "$ROOT/build-bench" --target "$name"
  "$ROOT/build-bench/${BENCHMARKS[$name]}" "$@"
  exit
fi
cmake --build "$ROOT/build-bench" --target "${ORDER[@]}"
for name in "${ORDER[@]}"; do
  note "$name"
  "$ROOT/build-bench/${BENCHMARKS[$name]}"
done
note binding_bench
run_python_bench
