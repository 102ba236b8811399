#!/usr/bin/env bash
# Makes the seed images of the XFS, NTFS, FAT and exFAT parser fuzz targets
# with each file system's own tools, a few files in them, and stores them in
# the fuzz targets' sparse format (see tests/fuzz/FsFuzzImage.h): only the
# 512-byte blocks that are not all zeros are kept (runs of one byte value as
# a fill), so a 16 MiB volume takes a few KiB.
#
# Usage: scripts/make_fs_fuzz_seeds.sh [corpus dir] (default tests/fuzz/corpus)
# Needs xfsprogs, ntfs-3g, dosfstools, mtools, exfatprogs and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=${1:-tests/fuzz/corpus}
work=$(mktemp -d)
loops=()
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mnt" "$corpus"/{xfs,ntfs,fat,exfat}parser_fuzzer

sparse() {  # image out
  python3 - "$1" "$2" <<'PY'
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
out = bytearray(b'SPRS' + struct.pack('<Q', len(data)))
bs = 512
def kind(i):  # None for zeros, a byte value for a block of one byte, -1 else
    blk = data[i:i + bs]
    if blk.count(blk[0]) == len(blk):
        return None if blk[0] == 0 else blk[0]
    return -1
i = 0
while i < len(data):
    k = kind(i)
    j = i
    while j < len(data) and kind(j) == k:
        j += bs
    j = min(j, len(data))
    if k is None:
        pass
    elif k == -1:
        out += struct.pack('<QI', i, j - i) + data[i:j]
    else:  # a fill record: length with the top bit set, then the byte
        out += struct.pack('<QI', i, (j - i) | 0x80000000) + bytes([k])
    i = j
open(dst, 'wb').write(out)
PY
}

# File contents are beside the point (and zeros cost nothing in a seed).
head -c 9000 /dev/zero >"$work/small"
head -c 70000 /dev/zero >"$work/mid"
head -c 300000 /dev/zero >"$work/big"

# XFS: mkfs' prototype file puts files in without a mount. mkfs.xfs wants
# 300 MB unless it believes it runs under the XFS test suite.
export TEST_DIR=/tmp TEST_DEV=/dev/null QA_CHECK_FS=1
cat >"$work/proto" <<P
/dev/null
0 0
d--755 0 0
small ---644 0 0 $work/small
mid ---644 0 0 $work/mid
sub d--755 0 0
big ---644 0 0 $work/big
$
$
P
xfs() {  # name size mkfs-args...
  local name=$1 size=$2
  shift 2
  rm -f "$work/$name"
  truncate -s "$size" "$work/$name"
  mkfs.xfs -q -f "$@" -p "$work/proto" "$work/$name"
  sparse "$work/$name" "$corpus/xfsparser_fuzzer/$name"
}
xfs xfs_v5_4k_16m 16M
xfs xfs_v5_1k_2ag_32m 32M -b size=1024 -d agcount=2
xfs xfs_v4_16m 16M -m crc=0

# NTFS: ntfscp writes files without a mount.
ntfs() {  # name size mkfs-args...
  local name=$1 size=$2
  shift 2
  rm -f "$work/$name"
  truncate -s "$size" "$work/$name"
  mkfs.ntfs -q -F -f "$@" "$work/$name" >/dev/null 2>&1
  ntfscp -f "$work/$name" "$work/small" small >/dev/null 2>&1
  ntfscp -f "$work/$name" "$work/big" big >/dev/null 2>&1
  # The parser never reads the 128 KiB \$UpCase table: zeros in the seed.
  local cluster run
  cluster=$(ntfsinfo -m "$work/$name" | sed -n 's/^[[:space:]]*Cluster Size: \([0-9]*\).*/\1/p')
  run=$(ntfsinfo -i 10 -v "$work/$name" | sed -n '/Runlist:/{n;p}')
  read -r _ lcn len <<<"$run"
  dd if=/dev/zero of="$work/$name" bs="$cluster" seek=$((lcn)) count=$((len)) conv=notrunc status=none
  sparse "$work/$name" "$corpus/ntfsparser_fuzzer/$name"
}
ntfs ntfs_4k_8m 8M
ntfs ntfs_64k_16m 16M -c 65536

# FAT: mtools writes files without a mount.
export MTOOLS_SKIP_CHECK=1
fat() {  # name size mkfs-args...
  local name=$1 size=$2
  shift 2
  rm -f "$work/$name"
  truncate -s "$size" "$work/$name"
  mkfs.fat --invariant "$@" "$work/$name" >/dev/null
  mmd -i "$work/$name" ::/sub
  mcopy -i "$work/$name" "$work/small" ::/small
  mcopy -i "$work/$name" "$work/mid" ::/sub/mid
  mcopy -i "$work/$name" "$work/big" ::/big
  mdel -i "$work/$name" ::/small
  sparse "$work/$name" "$corpus/fatparser_fuzzer/$name"
}
fat fat12_1m 1M -F 12
fat fat16_4m 4M -F 16 -s 1
fat fat32_40m 40M -F 32 -s 1

# exFAT: files only through a mount (root); otherwise fresh volumes.
exfat() {  # name size mkfs-args...
  local name=$1 size=$2
  shift 2
  rm -f "$work/$name"
  truncate -s "$size" "$work/$name"
  mkfs.exfat "$@" "$work/$name" >/dev/null
  if [ "$(id -u)" = 0 ] && command -v mount.exfat-fuse >/dev/null; then
    local dev
    dev=$(losetup -f --show "$work/$name")
    loops+=("$dev")
    if mount -t exfat-fuse "$dev" "$work/mnt" 2>/dev/null; then
      cp "$work/big" "$work/mnt/big"
      mkdir "$work/mnt/sub"
      cp "$work/mid" "$work/mnt/sub/mid"
      umount "$work/mnt"
    fi
    losetup -d "$dev"
  fi
  sparse "$work/$name" "$corpus/exfatparser_fuzzer/$name"
}
exfat exfat_4m 4M
exfat exfat_64k_8m 8M -c 64K

ls -l "$corpus"/{xfs,ntfs,fat,exfat}parser_fuzzer
