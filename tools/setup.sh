#!/usr/bin/env bash
# Prepares a Debian 12 machine to build and test quorvel: system packages,
# libblake3 from Debian unstable, a Python venv in .venv with the package
# installed, and the C++ build directories. Safe to run again.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

APT_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libsodium-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-16 libclang-rt-14-dev libclang-rt-16-dev
)
UNSTABLE_PACKAGES=(libblake3-dev libblake3-0)
UNSTABLE_SOURCES=/etc/apt/sources.list.d/debian-unstable.sources
UNSTABLE_PIN=/etc/apt/preferences.d/debian-unstable

as_root() {
  if [[ $EUID -eq 0 ]]; then
    "$@"
  else
    sudo "$@"
  fi
}

missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || printf '%s\n' "$package"
  done
}

# Prints "URI<TAB>Signed-By" of the machine's own Debian source for its
# release, so the unstable suite comes from the same mirror.
debian_mirror() {
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [[ -n $codename ]] || die "cannot tell the Debian release from /etc/os-release"
  local file found=""
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file && $file != "$UNSTABLE_SOURCES" ]] || continue
    found="$(awk -v codename="$codename" '
      BEGIN { RS = ""; FS = "\n" }
      {
        uri = ""; suites = ""; signed = ""; types = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^[ \t]*#/) continue
          if (line ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", line); split(line, u, /[ \t]+/); uri = u[1] }
          else if (line ~ /^Suites:/) { sub(/^Suites:/, "", line); suites = " " line " " }
          else if (line ~ /^Signed-By:/) { sub(/^Signed-By:[ \t]*/, "", line); signed = line }
          else if (line ~ /^Types:/) { types = line }
        }
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && suites ~ ("[ \t]" codename "[ \t]") && uri != "") {
          print uri "\t" signed; exit
        }
      }' "$file")"
    [[ -n $found ]] && break
  done
  if [[ -z $found && -f /etc/apt/sources.list ]]; then
    found="$(awk -v codename="$codename" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == codename) { print $i "\t"; exit }
      }' /etc/apt/sources.list)"
  fi
  [[ -n $found ]] || die "no Debian source for $codename found in /etc/apt"
  printf '%s\n' "$found"
}

# Writes `content` to `path` unless it already holds exactly that.
write_if_changed() {
  local path="$1" content="$2"
  if [[ -f $path ]] && [[ "$(cat "$path")" == "$content" ]]; then
    return 0
  fi
  note "writing $path"
  printf '%s\n' "$content" | as_root tee "$path" >/dev/null
}

setup_apt() {
  local mirror uri signed
  mirror="$(debian_mirror)"
  uri="${mirror%%$'\t'*}"
  signed="${mirror#*$'\t'}"
  [[ -n $signed ]] || signed=/usr/share/keyrings/debian-archive-keyring.gpg

  # libblake3-dev exists only in unstable. The low pin keeps every other
  # package on the stable release; only an explicit -t unstable reaches it.
  write_if_changed "$UNSTABLE_SOURCES" "Types: deb
URIs: $uri
Suites: unstable
Components: main
Signed-By: $signed"
  write_if_changed "$UNSTABLE_PIN" "Package: *
Pin: release a=unstable
Pin-Priority: 50"

  local missing missing_unstable
  mapfile -t missing < <(missing_packages "${APT_PACKAGES[@]}")
  mapfile -t missing_unstable < <(missing_packages "${UNSTABLE_PACKAGES[@]}")
  if ((${#missing[@]} == 0 && ${#missing_unstable[@]} == 0)); then
    note "system packages already installed"
    return
  fi
  note "installing system packages: ${missing[*]} ${missing_unstable[*]}"
  as_root apt-get update </dev/null
  if ((${#missing[@]} > 0)); then
    as_root apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
  fi
  if ((${#missing_unstable[@]} > 0)); then
    as_root apt-get install -y --no-install-recommends -t unstable "${UNSTABLE_PACKAGES[@]}" </dev/null
  fi
}

# The newest CPython 3 on the machine (pyenv's versions and everything on
# PATH) that can make a venv and build an extension. Prints its real path.
find_python() {
  shopt -s nullglob
  local candidates=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3.*) dir
  local path_dirs
  IFS=: read -ra path_dirs <<<"$PATH"
  for dir in "${path_dirs[@]}"; do
    candidates+=("$dir"/python3.*)
  done
  shopt -u nullglob

  local best="" best_minor=-1 candidate minor exe
  for candidate in "${candidates[@]}"; do
    [[ "$(basename "$candidate")" =~ ^python3\.([0-9]+)$ ]] || continue
    minor="${BASH_REMATCH[1]}"
    ((minor > best_minor)) || continue
    [[ -x $candidate ]] || continue
    # Shims of inactive versions fail here, and so do venvs: a venv made
    # from a venv would break when the first one goes.
    exe="$("$candidate" - 2>/dev/null <<'PY'
import importlib.util, os, platform, sys, sysconfig
ok = (
    platform.python_implementation() == "CPython"
    and sys.version_info >= (3, 11)
    and sys.prefix == sys.base_prefix
    and importlib.util.find_spec("venv") is not None
    and importlib.util.find_spec("ensurepip") is not None
    and os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h"))
)
print(os.path.realpath(sys.executable) if ok else "")
PY
)" || continue
    [[ -n $exe ]] || continue
    best="$exe"
    best_minor="$minor"
  done
  printf '%s\n' "$best"
}

setup_python() {
  local python
  python="$(find_python)"
  if [[ -z $python ]]; then
    note "no usable CPython 3.11 or later; installing Debian's"
    as_root apt-get install -y --no-install-recommends python3-venv python3-dev </dev/null
    python="$(find_python)"
    [[ -n $python ]] || die "no CPython 3.11 or later with venv and headers found"
  fi
  local version
  version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  note "python: $python ($version)"

  if [[ -x $VENV/bin/python ]] &&
    [[ "$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" == "$version" ]]; then
    note "venv $VENV already on $version"
  else
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
  fi
  "$VENV/bin/python" -m pip install -q scikit-build-core pytest
  note "installing the quorvel package into the venv"
  install_package
}

main() {
  local start=$SECONDS
  setup_apt
  setup_python
  note "configuring and building build/, build-asan/, build-tsan/ and build-fuzz/"
  build_all
  note "setup done in $((SECONDS - start)) s"
}

main "$@"
