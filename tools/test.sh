#!/usr/bin/env bash
# Rebuilds what changed, then runs every check: the C++ tests (Release, and
# Debug under ASan+UBSan), the runtime's tests under ThreadSanitizer, each
# fuzzer for a bounded time, and the Python tests against the installed
# package. Exits non-zero if any of them fails.
#
# QUORVEL_FUZZ_SECONDS (default 60) is the fuzzing time shared by all fuzzers.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[[ -x $VENV/bin/python ]] || die "no venv at $VENV; run: bash tools/setup.sh"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

FAILED=()
TIMES=()

# Runs one check, keeps going when it fails, and records how long it took.
check() {
  local name="$1" start=$SECONDS
  shift
  note "$name"
  if "$@"; then
    TIMES+=("$name: ok, $((SECONDS - start)) s")
  else
    FAILED+=("$name")
    TIMES+=("$name: FAILED, $((SECONDS - start)) s")
  fi
}

run_ctest() {
  # A tree whose tests vanished must not pass.
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$(nproc)"
}

# build-tsan/ builds only net_tests and py_tests; the other test binaries'
# entries there are never built, so only the net/ and py/ parts are run.
run_tsan_ctest() {
  run_ctest "$ROOT/build-tsan/net" && run_ctest "$ROOT/build-tsan/py"
}

run_fuzzers() {
  local dir="$ROOT/build-fuzz"
  # Each folder with fuzz targets lists them in its build directory.
  local fuzzers=() list name
  for list in "$dir/proto/fuzz/fuzzers.txt" "$dir/core/fuzz/fuzzers.txt"; do
    [[ -f $list ]] || return 1
    while IFS= read -r name; do
      if [[ -n $name ]]; then fuzzers+=("$(dirname "$list")/$name"); fi
    done < "$list"
  done
  ((${#fuzzers[@]} > 0)) || return 1
  local total="${QUORVEL_FUZZ_SECONDS:-60}"
  local each=$((total / ${#fuzzers[@]}))
  ((each >= 1)) || each=1
  local seeds="$dir/seeds"
  rm -rf "$seeds"
  "$dir/proto/fuzz/fuzz_seeds" "$seeds" || return 1

  local path fuzzer corpus artifacts log inputs status=0
  for path in "${fuzzers[@]}"; do
    fuzzer="$(basename "$path")"
    name="${fuzzer#fuzz_}"
    corpus="$dir/corpus/$name"
    artifacts="$dir/artifacts/$name/"
    log="$dir/$fuzzer.log"
    mkdir -p "$corpus" "$artifacts"
    # New finds go to the first directory, so the corpus grows from run to run.
    inputs=("$corpus")
    [[ -d $seeds/$name ]] && inputs+=("$seeds/$name")
    if "$path" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "${inputs[@]}" >"$log" 2>&1; then
      printf '    %s: %s\n' "$fuzzer" "$(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1)"
    else
      tail -n 80 "$log"
      printf '    %s FAILED; input saved under %s, full log %s\n' "$fuzzer" "$artifacts" "$log"
      status=1
    fi
  done
  return "$status"
}

run_pytest() {
  # Run from the root with importlib mode (pyproject.toml): the installed
  # package is tested, never python/quorvel of the source tree. Exit 5 (no
  # tests collected) is a failure like any other non-zero exit.
  (cd "$ROOT" && "$VENV/bin/pytest" -q)
}

main() {
  local start=$SECONDS
  note "rebuilding build/, build-asan/, build-tsan/ and build-fuzz/"
  build_all
  note "reinstalling the quorvel package into the venv"
  install_package

  check "ctest (Release)" run_ctest "$ROOT/build"
  check "ctest (ASan+UBSan)" run_ctest "$ROOT/build-asan"
  check "ctest (TSan, runtime)" run_tsan_ctest
  check "fuzzers" run_fuzzers
  check "pytest" run_pytest

  printf '\n'
  printf '  %s\n' "${TIMES[@]}"
  if ((${#FAILED[@]} > 0)); then
    printf 'FAILED: %s (%d s)\n' "${FAILED[*]}" "$((SECONDS - start))"
    exit 1
  fi
  printf 'all checks passed (%d s)\n' "$((SECONDS - start))"
}

main "$@"
