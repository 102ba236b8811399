#!/bin/bash
# Seeds for the ext parser's fuzz target whose journal needs recovery and
# carries checksums: one with csum v3 (16-byte tags, 64-bit block numbers)
# and one with csum v2 and 32-bit block numbers (10-byte tags).
#
# Each is a 256 KiB ext2 image with 1 KiB blocks whose inode 12 serves as a
# 16-block journal. The log holds two committed transactions:
#   sequence 7: a descriptor whose one tag logs group 0's block bitmap with
#               blocks 150-169 allocated, the logged copy, a commit block;
#   sequence 8: a revoke block (revoking block 200), a commit block.
# Every checksum is filled in (journal superblock, descriptor and revoke
# tails, the tag's data checksum, commit blocks). e2fsck will not touch a
# journal below 1024 blocks, so the script first builds each variant at
# 2 MiB with a 1024-block journal and checks that "e2fsck -fy" replays it
# without a checksum complaint and then finds the blocks its logged bitmap
# allocates (1500-1519 there) marked used but owned by nothing
# ("-(1500--1519)"): the logged bitmap was accepted.
#
# Usage: scripts/make_journal_fuzz_seeds.sh [output dir]
set -euo pipefail
out=${1:-"$(dirname "$0")/../tests/fuzz/corpus/extparser_fuzzer"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fixed="-U 6b3c4a2e-1d5f-4c7a-9e8b-0123456789ab -E hash_seed=6b3c4a2e-1d5f-4c7a-9e8b-0123456789ab"

make_seed() {
    local name=$1 variant=$2 size=$3 logblocks=$4 alloc=$5
    rm -f "$work/$name"
    truncate -s "$size" "$work/$name"
    mkfs.ext2 -q -F $fixed -b 1024 "$work/$name" >/dev/null
    local bitmap
    bitmap=$(dumpe2fs "$work/$name" 2>/dev/null | sed -n 's/^  Block bitmap at \([0-9]*\).*/\1/p' | head -1)
    head -c $((logblocks * 1024)) /dev/zero | tr '\0' 'j' >"$work/log"
    debugfs -w -R "write $work/log log" "$work/$name" >/dev/null 2>&1
    debugfs -w -f - "$work/$name" >/dev/null 2>&1 <<EOF
ssv journal_inum 12
feature has_journal needs_recovery
EOF
    local blocks
    blocks=$(for i in 0 1 2 3 4 5 6; do debugfs -R "bmap log $i" "$work/$name" 2>/dev/null; done | tr '\n' ' ')
    python3 - "$work/$name" "$variant" "$logblocks" "$alloc" "$bitmap" $blocks <<'EOF'
import struct, sys
path, variant, maxlen, alloc, bitmap = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
phys = [int(b) for b in sys.argv[6:13]]
bs = 1024
magic = 0xC03B3998

def crc32c(crc, data):
    # CRC-32C, reflected, no final inversion: how jbd2 chains its checksums.
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc

csum3 = variant == 'v3'
incompat = 0x1 | (0x2 | 0x10 if csum3 else 0x8)  # revoke, 64bit + csum v3 | csum v2
uuid = bytes(range(0x10, 0x20))
seed = crc32c(0xFFFFFFFF, uuid)

def block(data):
    return bytearray(data.ljust(bs, b'\0'))

def with_tail(b):
    b[bs - 4:] = b'\0\0\0\0'
    b[bs - 4:] = struct.pack('>I', crc32c(seed, bytes(b)))
    return b

with open(path, 'r+b') as f:
    def put(n, data):
        f.seek(phys[n] * bs)
        f.write(bytes(data))

    sb = block(struct.pack('>IIIIIIIIIII', magic, 4, 0, bs, maxlen, 1, 7, 1, 0, 0, incompat) + struct.pack('>I', 0) +
               uuid + struct.pack('>I', 1))
    sb[0x50] = 4  # crc32c
    sb[0xFC:0x100] = struct.pack('>I', crc32c(0xFFFFFFFF, bytes(sb)))
    put(0, sb)

    f.seek(bitmap * bs)
    bits = bytearray(f.read(bs))
    for b in range(alloc, alloc + 20):
        bits[(b - 1) // 8] |= 1 << ((b - 1) % 8)
    data_csum = crc32c(crc32c(seed, struct.pack('>I', 7)), bytes(bits))
    if csum3:
        tag = struct.pack('>IIII', bitmap, 0x8, 0, data_csum)  # last tag, uuid follows
    else:
        tag = struct.pack('>IHH', bitmap, data_csum & 0xFFFF, 0x8) + b'\0\0'
    put(1, with_tail(block(struct.pack('>III', magic, 1, 7) + tag + uuid)))
    put(2, bits)

    def commit(seq):
        c = block(struct.pack('>III', magic, 2, seq))
        c[16:20] = struct.pack('>I', crc32c(seed, bytes(c)))
        return c
    put(3, commit(7))
    record = struct.pack('>Q', 200) if csum3 else struct.pack('>I', 200)
    put(4, with_tail(block(struct.pack('>IIII', magic, 5, 8, 16 + len(record)) + record)))
    put(5, commit(8))
    put(6, b'\0' * bs)
EOF
}

for variant in v3 v2; do
    make_seed check "$variant" 2M 1024 1500
    report=$(e2fsck -fy "$work/check" 2>&1 || true)
    if grep -qi "checksum\|corrupt\|invalid" <<<"$report" || ! grep -q -- "-(1500--1519)" <<<"$report"; then
        echo "e2fsck does not accept the $variant journal:" >&2
        echo "$report" >&2
        exit 1
    fi
done
make_seed ext4_journal_csum3_256k v3 256K 16 150
cp "$work/ext4_journal_csum3_256k" "$out/"
make_seed ext4_journal_csum2_256k v2 256K 16 150
cp "$work/ext4_journal_csum2_256k" "$out/"
ls -l "$out"/ext4_journal_csum*
