#!/usr/bin/env bash
# Installs a build, and uses it as a stranger would: install_test.sh SOURCE_DIR BUILD_DIR COMPILER
set -euo pipefail
source_dir=$1 build_dir=$2 compiler=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

check_alone() {
  "$1" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -Iprefix/include -MD -MF "$2.d" \
    -x c++ - <<<"#include <nuvpc/$2>"
  ! grep -E '/(tbb|Eigen)/' "$2.d"
}
export -f check_alone
ls prefix/include/nuvpc | xargs -n 1 -P 4 bash -ec 'check_alone "$@"' _ "$compiler"

build_host() {
  cp -r "$source_dir/examples/$1" "$1"
  cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
  cmake --build "$1/build"
}
build_host minimal
[[ $(minimal/build/minimal) == "250000 of 1000000 points are high" ]]
# It checks its own results.
build_host survey
survey/build/survey "$work/survey_cloud" >/dev/null

# The README shows this very host.
sed -n '/^```cpp$/,/^```$/{/^```/!p}' "$source_dir/README.md" | diff - minimal/minimal.cpp
