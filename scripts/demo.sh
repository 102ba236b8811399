#!/usr/bin/env bash
# The main job: builds what is needed and runs the host against a real
# directory, printing what the library sends for the volume.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target revu_host
export REVU_HOME=${REVU_HOME:-$(mktemp -d)}
build/host/revu metadata "${1:-/}"
