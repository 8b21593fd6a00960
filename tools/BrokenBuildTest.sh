#!/usr/bin/env bash
# tools/run on a copy of the source with one file broken on purpose:
#
#   BrokenBuildTest.sh TOP DEPS WORK
#
# TOP is the source, DEPS the folder of the cross-built libraries (the
# build's build/deps), WORK a folder of the test's own. The copy builds in a
# build folder of its own, with the libraries linked in from DEPS, and the
# broken file is the first one its build compiles, so the run ends within
# seconds. It must exit non-zero having printed the compiler's error, and end
# with its summary: the build failed, no section ran; build/run holds this
# run's summary, not the last one's.
set -uo pipefail
top=$1 deps=$2 work=$3
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

rm -rf "$work"; mkdir -p "$work/src" "$work/build/deps" "$work/build/run"
tar -C "$top" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -
ln -s "$deps/src" "$work/build/deps/src"
for prefix in "$deps"/prefix-*; do ln -s "$prefix" "$work/build/deps/"; done
# The first of the core library's sources, which its first target compiles first.
broken=$(cd "$work/src" && find core/Source -name '*.cpp' | LC_ALL=C sort | grep -vE '(Test|TestMain|TestSupport)\.cpp$' |
  head -1)
printf '#error this copy is broken on purpose\n' >>"$work/src/$broken"
# What an earlier run would have left.
printf ' 1. the core library ... ok\n' >"$work/build/run/summary.txt"

code=0
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} VARDMOOR_BUILD=$work/build bash "$work/src/tools/run" >"$work/run.txt" 2>&1 || code=$?
cat "$work/run.txt"
echo "== exit code $code, the broken file $broken"
[ "$code" != 0 ] || fail "exit code 0"
grep -qE "^   \| .*$broken:[0-9]+:[0-9]+: error: #error this copy is broken on purpose" "$work/run.txt" ||
  fail "no compiler error"
grep -qE "^ 0\. the set-up and the build \.+ FAILED: the build: .*$broken:[0-9]+:[0-9]+: error:" "$work/run.txt" ||
  fail "the summary does not name the failed build"
[ "$(grep -cE '^ [1-8]\. .* \.+ not run$' "$work/run.txt")" = 8 ] || fail "the summary does not say no section ran"
grep -q 'broken on purpose' "$work/build/run/build.log" || fail "no build log"
grep -q 'FAILED: the build' "$work/build/run/summary.txt" || fail "build/run/summary.txt is the last run's"
[ "$failures" = 0 ] && { rm -rf "$work"; echo "a broken build: ok"; } || exit 1
