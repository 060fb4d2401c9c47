# Shared by setup.sh, test.sh and bench.sh: where things live and how each
# build directory is configured. Sourced, never run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
FUZZ_CXX="${QUORVEL_FUZZ_CXX:-clang++-16}"
FUZZ_CC="${QUORVEL_FUZZ_CC:-clang-16}"

export DEBIAN_FRONTEND=noninteractive
export PIP_DISABLE_PIP_VERSION_CHECK=1
export PIP_NO_INPUT=1

note() { printf '==> %s\n' "$*"; }
die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# Re-running cmake on a configured directory is cheap and picks up changed
# options, so every script configures before it builds.
configure_release() {
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=ON >/dev/null
}

configure_asan() {
  cmake -S "$ROOT" -B "$ROOT/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_TESTS=ON \
    -DQUORVEL_SANITIZE=ON >/dev/null
}

# ThreadSanitizer cannot share a build with ASan. Only the runtime's and the
# binding's tests run here (they are the ones with threads), so only their
# targets are built.
configure_tsan() {
  cmake -S "$ROOT" -B "$ROOT/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON \
    -DQUORVEL_TSAN=ON >/dev/null
}

# Optimised but with assertions on: a broken invariant is a finding.
configure_fuzz() {
  cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_COMPILER="$FUZZ_CC" -DCMAKE_CXX_COMPILER="$FUZZ_CXX" \
    -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF >/dev/null
}

configure_bench() {
  cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF \
    -DQUORVEL_BENCHMARKS=ON >/dev/null
}

build_all() {
  configure_release
  cmake --build "$ROOT/build"
  configure_asan
  cmake --build "$ROOT/build-asan"
  configure_tsan
  cmake --build "$ROOT/build-tsan" --target net_tests py_tests
  configure_fuzz
  cmake --build "$ROOT/build-fuzz" --target quorvel_fuzz
}

# Builds the extension and installs the package into the venv. The build
# directory is kept, so a re-install only rebuilds what changed.
install_package() {
  (cd "$ROOT" && "$VENV/bin/python" -m pip install -q --no-build-isolation \
    --config-settings=build-dir="build-py/{wheel_tag}" .)
}
