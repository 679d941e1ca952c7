#!/usr/bin/env bash
# Checks the house style by machine: clang-format's layout (.clang-format) on
# every C++ file, clang-tidy's checks (.clang-tidy) on the production sources
# (core/ http/ p2p/ relay/, not *_test.cc), with the compile commands of a
# configured build tree. Both are Debian 12's (clang-format and clang-tidy
# 14, installed by scripts/setup.sh --test).
#
#   scripts/style-check.sh [--build DIR]          files changed against main
#   scripts/style-check.sh --all [--build DIR]    the whole tree
#   scripts/style-check.sh --fix-format [--all]   rewrite the layout in place
#
# "Changed" is what differs between the work tree (committed or not, and new
# untracked files) and the merge base of HEAD with main (else origin/main;
# with neither, or when .clang-format or .clang-tidy changed, the whole
# tree). clang-tidy reads each changed production .cc, and for a changed
# header every production .cc beside it or including it. DIR defaults to build/ (scripts/test.sh's tree); it must be configured,
# as CMakeLists.txt exports compile_commands.json. Files run in parallel, one
# per CPU the process may use (nproc). Exits non-zero on any finding, having
# printed it; clang-tidy's findings name the check, which .clang-tidy
# documents.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all=false fix=false build="$root/build"
while (($#)); do
  case "$1" in
    --all) all=true ;;
    --fix-format) fix=true ;;
    --build) build=$(cd "$2" && pwd); shift ;;
    *) echo "usage: $0 [--all] [--fix-format] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done
jobs=$(nproc)

cxx_files() { grep -E '\.(cc|h|cpp|hpp)$' || true; }
production() { grep -E '^(core|http|p2p|relay)/.*\.cc$' | grep -v '_test\.cc$' || true; }

if ! $all; then
  base=
  for ref in main origin/main; do
    if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
      base=$(git merge-base HEAD "$ref") && break
    fi
  done
  if [[ -z "$base" ]]; then
    echo "style: no main branch to compare with; checking the whole tree"
    all=true
  elif [[ -n "$(git diff --name-only "$base" -- .clang-format .clang-tidy)" ]]; then
    echo "style: the rules changed; checking the whole tree"
    all=true
  fi
fi

if $all; then
  mapfile -t format_files < <(git ls-files | cxx_files)
  mapfile -t tidy_files < <(git ls-files | production)
else
  mapfile -t changed < <({ git diff --name-only --diff-filter=d "$base"; git ls-files --others --exclude-standard; } |
    sort -u | cxx_files)
  format_files=("${changed[@]}")
  # A header's findings show where it is compiled: in the .cc beside it and
  # in those that include it.
  mapfile -t tidy_files < <(
    for f in "${changed[@]}"; do
      case "$f" in
        *.h) [[ -f "${f%.h}.cc" ]] && echo "${f%.h}.cc"; git grep -l -F "#include \"$f\"" -- '*.cc' || true ;;
        *) echo "$f" ;;
      esac
    done | production | sort -u)
fi

if $fix; then
  ((${#format_files[@]})) && printf '%s\0' "${format_files[@]}" | xargs -0 -P "$jobs" -n 16 clang-format -i
  echo "style: formatted ${#format_files[@]} files"
  exit 0
fi

status=0
echo "style: clang-format on ${#format_files[@]} files, clang-tidy on ${#tidy_files[@]}"
if ((${#format_files[@]})); then
  printf '%s\0' "${format_files[@]}" | xargs -0 -P "$jobs" -n 16 clang-format --dry-run -Werror || status=1
fi
if ((${#tidy_files[@]})); then
  if [[ ! -f "$build/compile_commands.json" ]]; then
    echo "style: $build/compile_commands.json is missing: configure that tree first" >&2
    exit 1
  fi
  # One file per clang-tidy, so that the files spread over the CPUs; its
  # summary lines ("N warnings generated") are noise.
  printf '%s\0' "${tidy_files[@]}" |
    xargs -0 -P "$jobs" -n 1 clang-tidy --quiet -p "$build" 2> >(grep -v ' warnings\? generated\.$' >&2) ||
    status=1
fi
((status == 0)) && echo "style: clean"
exit $status
