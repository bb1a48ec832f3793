#!/usr/bin/env bash
# Formats every C++ file the project tracks (git ls-files '*.cc' '*.h') with
# clang-format 14 and the root .clang-format.
#
#   bash scripts/format.sh            formats the files in place
#   bash scripts/format.sh --check    changes nothing; fails listing the files
#                                     that formatting would change
#
# Needs clang-format 14 (clang-format-14 or clang-format, whichever is
# installed; scripts/deps.sh installs it): another version formats some
# constructs differently, so it is refused rather than used.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: bash scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

format=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" > /dev/null && "$candidate" --version | grep -q 'version 14\.'; then
    format=$candidate
    break
  fi
done
if [ -z "$format" ]; then
  echo "clang-format 14 not found (bash scripts/deps.sh installs it)" >&2
  exit 2
fi

# Code generated from .proto files lives in the build tree; should any be
# tracked, it is not ours to format.
mapfile -t files < <(git ls-files '*.cc' '*.h' | grep -v -E '\.pb\.(cc|h)$')
style="--style=file:$PWD/.clang-format"

if [ "$check" = 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 "$format" "$style" -i
  exit 0
fi

changed=()
for f in "${files[@]}"; do
  if ! "$format" "$style" "$f" | cmp -s - "$f"; then changed+=("$f"); fi
done
if [ ${#changed[@]} -gt 0 ]; then
  echo "clang-format would change ${#changed[@]} of ${#files[@]} files:"
  printf '  %s\n' "${changed[@]}"
  exit 1
fi
echo "clang-format: all ${#files[@]} files formatted"
