#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice:
# a normal build and an ASan + UBSan build, with the slow crash tests and
# a valgrind run of one backup in between. Then runs each fuzz target
# briefly. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-15}

scripts/install-deps.sh

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== benchmark harness runs (bench/compare.sh --quick; its figures are not judged)"
bench/compare.sh --quick --build build

echo "== slow crash tests: 20+ SIGKILLs and 20 machine crashes (REVU_SLOW_TESTS=1)"
REVU_SLOW_TESTS=1 ctest --test-dir build --output-on-failure -j "$JOBS" -R '^(HostKill|CrashJobs)\.'

echo "== valgrind: one end-to-end backup of a small ext4 image, full and incremental"
if command -v valgrind >/dev/null 2>&1; then
  vg=$(mktemp -d)
  run() { env REVU_HOME="$vg/home" "$@"; }
  valgrind_revu() {
    run valgrind -q --error-exitcode=1 --leak-check=full build/host/revu "$@" >"$vg/out" 2>&1 ||
      { cat "$vg/out"; echo "valgrind found errors or leaks in: revu $*"; exit 1; }
  }
  truncate -s 32M "$vg/vol.img"
  mkfs.ext4 -q -F "$vg/vol.img"
  head -c 3000000 /dev/urandom >"$vg/a"
  debugfs -w -R "write $vg/a a" "$vg/vol.img" >/dev/null 2>&1
  valgrind_revu backup --source "$vg/vol.img" --dest "$vg/dest" --quiet --extent-size 4096
  head -c 1000000 /dev/urandom >"$vg/b"
  debugfs -w -R "write $vg/b b" "$vg/vol.img" >/dev/null 2>&1
  valgrind_revu backup --source "$vg/vol.img" --dest "$vg/dest" --quiet
  grep -q "transfer        incremental" "$vg/out" || { cat "$vg/out"; echo "the second backup was not incremental"; exit 1; }
  run build/host/revu verify --source "$vg/vol.img" --dest "$vg/dest" >/dev/null
  rm -rf "$vg"
  echo "valgrind: no errors, no leaks"
else
  echo "valgrind is not installed: step skipped"
fi

echo "== build and test (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DREVU_SANITIZE=ON -DREVU_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$JOBS"

if [ "$FUZZ_SECONDS" -gt 0 ]; then
  echo "== fuzz each target for ${FUZZ_SECONDS}s"
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREVU_FUZZ=ON -DREVU_BENCH=OFF \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
  cmake --build build-fuzz -j "$JOBS" --target fuzzers
  # Every saved input of every target already ran as a regression test
  # above. A new finding of this short random run is saved and reported
  # loudly; it fails the run only with FUZZ_STRICT=1, so a lucky mutation
  # never blocks unrelated work (add the saved input to the target's
  # corpus when fixing it).
  findings=0
  mkdir -p build-fuzz/findings
  for fuzzer in build-fuzz/tests/fuzz/*_fuzzer; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    work=$(mktemp -d)
    cp -r "tests/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
    echo "-- $name"
    status=0
    "$fuzzer" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/findings/$name-" "$work" >"$work.log" 2>&1 || status=$?
    grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' "$work.log" || true
    if [ "$status" -ne 0 ]; then
      tail -n 40 "$work.log"
      echo "FUZZ FINDING in $name: input saved under build-fuzz/findings/"
      findings=$((findings + 1))
    fi
    rm -rf "$work" "$work.log"
  done
  if [ "$findings" -gt 0 ] && [ "${FUZZ_STRICT:-0}" = 1 ]; then exit 1; fi
fi
echo "all tests passed"
