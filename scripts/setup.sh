#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that vesk's tests, benchmarks, plots or CI checks need and that
# this machine lacks; does nothing when none is missing. Installs as root, or through sudo
# when there is one; otherwise prints the apt-get line to run and fails, so that nothing is
# built on a machine that cannot finish.
#
#     scripts/setup.sh [GROUP...]      (default: build bench test python, for the README's test command)
#     scripts/setup.sh --list          prints each group and its packages, as the README does
#
# The demo needs none of this: a C++17 compiler, make and CMake 3.25 or newer are enough.
set -euo pipefail

# The one package list. A new need goes into the group that needs it, or into a new group.
declare -A groups=(
  # Configuring and building with the presets.
  [build]="cmake g++ make ninja-build git"
  # Google Benchmark, the maps the benchmarks compare against, and the read-only key-value
  # stores the saved map's file is compared with.
  [bench]="libbenchmark-dev libabsl-dev libboost1.81-dev libsparsehash-dev
           libcdb-dev libmarisa-dev liblmdb-dev"
  # The tests: GoogleTest; clang with its sanitizer and fuzzer runtimes; 32-bit runtimes for
  # the m32 preset; valgrind; pkg-config for the install checks; Python for bench/report.py's;
  # Open MPI for vesk_mpi_build and its tests under mpirun.
  [test]="googletest libgtest-dev python3
          clang-14 libclang-rt-14-dev
          g++-multilib
          valgrind
          pkgconf
          libopenmpi-dev openmpi-bin"
  # CI's format check (scripts/format.sh --check).
  [format]="clang-format-14 git"
  # bench/report.py: the plots of the benchmark results.
  [plots]="python3 gnuplot-nox"
  # The Python module: its headers, numpy and pytest for the tests, what pip and a
  # virtualenv need to build and install it offline, and Dask for examples/dask_build.py.
  [python]="python3 python3-dev python3-numpy python3-pytest
            python3-pip python3-venv python3-setuptools python3-wheel python3-dask python3-distributed"
)

if [[ "${1:-}" == "--list" ]]; then
  for group in $(printf '%s\n' "${!groups[@]}" | sort); do
    read -r -a packages <<<"${groups[$group]//$'\n'/ }"
    echo "$group: ${packages[*]}"
  done
  exit 0
fi

# The README's test command builds the benchmarks and the Python module too, and runs them
# briefly as tests.
(($#)) || set -- build bench test python

wanted=()
for group in "$@"; do
  if [[ -z "${groups[$group]+set}" ]]; then
    echo "setup.sh: no group '$group' (groups: ${!groups[*]})" >&2
    exit 2
  fi
  read -r -a packages <<<"${groups[$group]//$'\n'/ }"
  wanted+=("${packages[@]}")
done

if ! command -v dpkg-query >/dev/null; then
  echo "setup.sh: not a Debian machine; install the equivalents of these Debian packages:" >&2
  echo "  ${wanted[*]}" >&2
  exit 1
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
# What to run by hand: no recommended packages, as this script installs them, which would add
# about as many packages again.
install_line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "setup.sh: these packages are missing, and installing them needs root. Run, as root:" >&2
  echo "  $install_line" >&2
  exit 1
fi
echo "setup.sh: installing ${missing[*]}"
if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
  ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "setup.sh: apt-get failed; the packages still missing are installed by:" >&2
  echo "  $install_line" >&2
  exit 1
fi
