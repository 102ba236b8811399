#!/usr/bin/env bash
# The main job, end to end, without root: builds revu, makes a small ext4
# volume (an image file filled with debugfs), replicates it into a
# destination folder (full), changes a file, replicates again (incremental),
# and checks the destination LUN with revu verify, e2fsck and debugfs.
#
#   scripts/demo.sh            everything in a temporary folder, removed at the end
#   KEEP=1 scripts/demo.sh     keep the folder (its path is printed)
#   BUILD_DIR=dir              build folder (default: build)
#   SKIP_DEPS=1                do not run scripts/install-deps.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

[ "${SKIP_DEPS:-0}" = 1 ] || scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target revu_host revu_reader
REVU="$ROOT/$BUILD_DIR/host/revu"
PATH="$PATH:/sbin:/usr/sbin"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/revu-demo-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
  echo "== working folder: $WORK (kept)"
else
  trap 'rm -rf "$WORK"' EXIT
fi
export REVU_HOME="$WORK/home"
cd "$WORK"

echo "== a 64 MiB ext4 volume with a few files"
truncate -s 64M volume.img
mkfs.ext4 -q -F -L demo volume.img
head -c 3000000 /dev/urandom > big.bin
seq 1 20000 > numbers.txt
echo "first version" > notes.txt
debugfs -w -f - volume.img >/dev/null 2>&1 <<EOF
mkdir docs
write big.bin big.bin
write numbers.txt docs/numbers.txt
write notes.txt docs/notes.txt
EOF

echo "== full backup"
"$REVU" backup --source volume.img --dest replica --extent-size 4096

echo "== change a file, add another, incremental backup"
echo "second version, a little longer than the first" > notes.txt
head -c 200000 /dev/urandom > added.bin
debugfs -w -f - volume.img >/dev/null 2>&1 <<EOF
rm docs/notes.txt
write notes.txt docs/notes.txt
write added.bin added.bin
EOF
"$REVU" backup --source volume.img --dest replica

echo "== verify the destination"
"$REVU" verify --source volume.img --dest replica
e2fsck -fn replica/lun >/dev/null 2>&1 && echo "e2fsck: the LUN's file system is clean"
for f in big.bin added.bin docs/numbers.txt docs/notes.txt; do
  debugfs -R "cat /$f" replica/lun 2>/dev/null | cmp -s - "$(basename "$f")" \
    || { echo "demo: /$f differs in the LUN" >&2; exit 1; }
done
echo "debugfs: every file reads back equal from the LUN"

echo "== jobs"
"$REVU" job list
echo "demo OK"
