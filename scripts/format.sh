#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formats vesk's C and C++ sources in place; with --check, changes nothing and fails when a
# file is not formatted. The C interface and the C programs use scripts/c-interface.clang-format,
# everything else the top-level .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-}
if [[ -z "$clang_format" ]]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null; then clang_format=$candidate; break; fi
  done
fi
if [[ -z "$clang_format" ]]; then
  echo "format.sh: no clang-format (apt-get install clang-format-14)" >&2
  exit 1
fi

mode=(-i)
if [[ "${1:-}" == "--check" ]]; then mode=(--dry-run -Werror); fi

# Tracked and new files alike, but never anything under a build directory.
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  '*.c' '*.h' '*.cpp' '*.hpp' '*.cc' | sort -u)
c_files=()
cxx_files=()
for f in "${files[@]}"; do
  [[ -f "$f" ]] || continue
  case "$f" in
    src/vesk.h | src/vesk_types.h | *.c) c_files+=("$f") ;;
    *) cxx_files+=("$f") ;;
  esac
done

status=0
if ((${#c_files[@]})); then
  "$clang_format" "${mode[@]}" --style=file:scripts/c-interface.clang-format "${c_files[@]}" || status=1
fi
if ((${#cxx_files[@]})); then
  "$clang_format" "${mode[@]}" --style=file "${cxx_files[@]}" || status=1
fi
exit $status
