#!/usr/bin/env bash
# Makes the seed images of the ext parser's fuzz target: small file systems
# (64-256 KiB) of the layouts the parser must handle, with a few files in
# them, and one with a hand-made journal that needs recovery.
#
# Usage: scripts/make_fuzz_seeds.sh [output dir]
# (default tests/fuzz/corpus/extparser_fuzzer). Needs e2fsprogs and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-tests/fuzz/corpus/extparser_fuzzer}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Same bytes on every run: fixed time, UUID and hash seed.
export E2FSPROGS_FAKE_TIME=1700000000
fixed="-U 3d5b8a2e-61f0-4c1b-9a57-0e4d2c9b7f11 -E hash_seed=7a0c51e4-2b6d-4f38-8e19-c4a6d0f2b935"

head -c 9000 /dev/zero | tr '\0' 'a' >"$work/small"
head -c 40000 /dev/zero | tr '\0' 'b' >"$work/mid"

make_image() {  # name size mkfs args...
  local name=$1 size=$2 mkfs=$3
  shift 3
  rm -f "$work/$name"
  truncate -s "$size" "$work/$name"
  # shellcheck disable=SC2086
  "$mkfs" -q -F $fixed "$@" "$work/$name" >/dev/null
  debugfs -w -f - "$work/$name" >/dev/null 2>&1 <<EOF
write $work/small small
mkdir d
write $work/mid d/mid
write $work/small d/gone
rm d/gone
EOF
  cp "$work/$name" "$out/$name"
}

make_image ext2_1k_96k 96K mkfs.ext2 -b 1024 -N 32
make_image ext4_1k_128k 128K mkfs.ext4 -b 1024 -O ^has_journal
make_image ext4_bigalloc_256k 256K mkfs.ext4 -b 1024 -O bigalloc,^has_journal -C 4096
make_image ext4_uninit_bg_192k 192K mkfs.ext4 -b 1024 -g 256 -O ^metadata_csum,uninit_bg,^has_journal
make_image ext4_flex_bg_256k 256K mkfs.ext4 -b 1024 -g 512 -G 4 -O ^has_journal,^resize_inode

# ext3-like: a 16-block journal in inode 12 with one committed transaction
# that logs group 0's block bitmap with blocks 150-169 allocated.
name=ext3_journal_256k
rm -f "$work/$name"
truncate -s 256K "$work/$name"
mkfs.ext2 -q -F $fixed -b 1024 "$work/$name" >/dev/null
# (dumpe2fs stops at an invalid journal, so ask before there is one)
bitmap=$(dumpe2fs "$work/$name" 2>/dev/null | sed -n 's/^  Block bitmap at \([0-9]*\).*/\1/p' | head -1)
head -c 16384 /dev/zero | tr '\0' 'j' >"$work/log"
debugfs -w -R "write $work/log log" "$work/$name" >/dev/null 2>&1
debugfs -w -f - "$work/$name" >/dev/null 2>&1 <<EOF
ssv journal_inum 12
feature has_journal needs_recovery
EOF
blocks=$(for i in 0 1 2 3 4; do debugfs -R "bmap log $i" "$work/$name" 2>/dev/null; done | tr '\n' ' ')
python3 - "$work/$name" "$bitmap" $blocks <<'EOF'
import struct, sys
path, bitmap = sys.argv[1], int(sys.argv[2])
phys = [int(b) for b in sys.argv[3:8]]
bs = 1024
magic = 0xC03B3998
with open(path, 'r+b') as f:
    def put(block, data):
        f.seek(block * bs)
        f.write(data.ljust(bs, b'\0'))
    put(phys[0], struct.pack('>IIIIIIII', magic, 4, 0, bs, 16, 1, 7, 1))
    tag = struct.pack('>IHH', bitmap, 0, 8)  # last tag, uuid follows (zeros)
    put(phys[1], struct.pack('>III', magic, 1, 7) + tag)
    f.seek(bitmap * bs)
    bits = bytearray(f.read(bs))
    for b in range(150, 170):
        bits[(b - 1) // 8] |= 1 << ((b - 1) % 8)
    put(phys[2], bytes(bits))
    put(phys[3], struct.pack('>III', magic, 2, 7))
    put(phys[4], b'')
EOF
cp "$work/$name" "$out/$name"
ls -l "$out"
