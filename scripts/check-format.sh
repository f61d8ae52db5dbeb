#!/usr/bin/env bash
# Checks that every C++ file tracked by git is laid out as .clang-format
# says. Lists the files clang-format would change and exits 1 when there
# are any; changes nothing. Fix a listed file with `clang-format -i FILE`.
#
#   scripts/check-format.sh    # CLANG_FORMAT=clang-format-19 picks another one
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
version=$("$clang_format" --version) || { echo "check-format: cannot run $clang_format" >&2; exit 1; }

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
# Each place to change is reported as "FILE:LINE:COLUMN: error: ...".
report=$("$clang_format" --dry-run --Werror "${files[@]}" 2>&1) && status=0 || status=$?
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' <<<"$report" | sort -u)

if ((${#unformatted[@]})); then
  echo "check-format: $version would change these files:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
if ((status != 0)); then
  printf 'check-format: %s failed:\n%s\n' "$clang_format" "$report" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format says"
