#!/usr/bin/env bash
# Measures `revu backup` side by side with the physical limit (openssl sha1
# and cat over the same bytes) and with the tools admins use today
# (partclone.ext4, rsync --inplace --no-whole-file, cp, dd), in one run,
# on volumes it makes itself, with the page cache warm. Every tool runs
# once per round and the rounds alternate, so a busy machine slows all of
# them alike; figures are medians and ratios.
#
# Prints one table and writes the same as CSV and a PNG bar chart under
# bench/results/ (or --out DIR). Never part of the test suite's verdict:
# it fails only when a `revu` run itself fails or sends something other
# than what the situation calls for.
#
#   bench/compare.sh [--quick] [--reps N] [--volumes LIST] [--build DIR]
#                    [--dir DIR] [--out DIR] [--no-install] [--keep]
set -euo pipefail
# The whole script is one block, read before it starts, so that editing
# this file during a long run cannot change what the run does.
{
ROOT=$(cd "$(dirname "$0")/.." && pwd)

QUICK=0
REPS=
BUILD=$ROOT/build
SCRATCH=${TMPDIR:-/var/tmp}
OUT=$ROOT/bench/results
INSTALL=1
KEEP=0
VOLUMES=raw,ext4,sparse
usage() {
  cat <<'EOF'
usage: bench/compare.sh [options]
  --quick        tiny volumes, one round, no 1 TiB volume (well under 2 minutes)
  --reps N       rounds (default 5, or 1 with --quick)
  --volumes LIST the volumes to measure, of raw,ext4,sparse (default: all three)
  --build DIR    build directory holding host/revu (default: build); built if missing
  --dir DIR      where the scratch folder goes (default: $TMPDIR or /var/tmp)
  --out DIR      results folder (default: bench/results)
  --no-install   do not apt-get the peer tools that are missing (their rows are skipped)
  --keep         keep the scratch folder (volumes, logs, raw measurements)
EOF
}
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --reps) REPS=$2; shift ;;
    --volumes) VOLUMES=$2; shift ;;
    --build) BUILD=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
    --dir) SCRATCH=$2; shift ;;
    --out) OUT=$2; shift ;;
    --no-install) INSTALL=0 ;;
    --keep) KEEP=1 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac

MiB=$((1 << 20))
if [ "$QUICK" = 1 ]; then
  REPS=${REPS:-1}
  RAW_MIB=64          # fully written volume without a file system
  EXT_MIB=128         # ext4 volume, 25% used
  SPARSE_SIZE=2G      # a small sparse volume instead of 1 TiB
  SPARSE_DATA_MIB=32
  TAG=compare-quick
else
  REPS=${REPS:-5}
  RAW_MIB=2048
  EXT_MIB=4096
  SPARSE_SIZE=1T
  SPARSE_DATA_MIB=1024
  TAG=compare
fi
case "$REPS" in ''|*[!0-9]*|0) echo "compare.sh: --reps needs a positive number" >&2; exit 2 ;; esac

log() { printf '%s\n' "$*" >&2; }
die() { log "compare.sh: $*"; exit 1; }

# ---------------------------------------------------------------- tools
SUDO=
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && SUDO="sudo -n"
want_pkg() {  # want_pkg PROGRAM PACKAGE: apt-get PACKAGE when PROGRAM is missing
  command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ] || [ -x "/sbin/$1" ] && return 0
  [ "$INSTALL" = 1 ] && command -v apt-get >/dev/null || return 0
  log "-- installing $2 (for $1)"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$2" >/dev/null 2>&1 ||
    { $SUDO apt-get update -qq >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$2" >/dev/null 2>&1; } ||
    log "   could not install $2: its rows are skipped"
}
export PATH=$PATH:/usr/sbin:/sbin
want_pkg openssl openssl
want_pkg mkfs.ext4 e2fsprogs
want_pkg partclone.ext4 partclone
want_pkg rsync rsync
want_pkg gnuplot gnuplot-nox
for p in openssl mkfs.ext4 dumpe2fs debugfs g++ awk sort; do
  command -v "$p" >/dev/null || die "$p is needed"
done
have() { command -v "$1" >/dev/null 2>&1; }

REVU=$BUILD/host/revu
if [ ! -x "$REVU" ] || [ ! -x "$BUILD/host/revu_reader" ]; then
  log "-- building revu in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "${JOBS:-2}" --target revu_host revu_reader >/dev/null
fi

mkdir -p "$SCRATCH"
W=$(mktemp -d "$SCRATCH/revu-compare.XXXXXX")
cleanup() { if [ "$KEEP" = 1 ]; then log "scratch kept in $W"; else rm -rf "$W"; fi; }
trap cleanup EXIT
mkdir -p "$W/log" "$OUT"
RUNSTAT=$W/runstat
g++ -std=c++17 -O2 -Wall -Wextra -o "$RUNSTAT" "$ROOT/bench/runstat.cpp"
RAW=$W/raw.tsv   # one line per measurement
: > "$RAW"

# ---------------------------------------------------------------- volumes
random_file() {  # random_file PATH MIB
  head -c $(($2 * MiB)) /dev/urandom > "$1"
}

# Used byte ranges ("offset length") of an ext2/3/4 image: the complement
# of the free blocks dumpe2fs lists, i.e. what its block bitmaps mark used.
used_ranges() {
  local img=$1 count bsize
  count=$(dumpe2fs -h "$img" 2>/dev/null | awk -F: '/^Block count:/ {gsub(/ /,"",$2); print $2}')
  bsize=$(dumpe2fs -h "$img" 2>/dev/null | awk -F: '/^Block size:/ {gsub(/ /,"",$2); print $2}')
  dumpe2fs "$img" 2>/dev/null |
    awk '/^  Free blocks: / { sub(/^  Free blocks: */, ""); n = split($0, p, /, */)
                              for (i = 1; i <= n; i++) if (p[i] != "") { split(p[i], ab, "-")
                                print ab[1], (ab[2] == "" ? ab[1] : ab[2]) } }' |
    sort -n -k1,1 |
    awk -v n="$count" -v bs="$bsize" '
      BEGIN { next_used = 0 }
      { if ($1 > next_used) printf "%.0f %.0f\n", next_used * bs, ($1 - next_used) * bs
        if ($2 + 1 > next_used) next_used = $2 + 1 }
      END { if (n > next_used) printf "%.0f %.0f\n", next_used * bs, (n - next_used) * bs }'
}

# Byte ranges of the files' data blocks (the root directory's regular
# files), merged: the only bytes the 1% change may touch, so the file
# system stays consistent for partclone and revu.
data_ranges() {
  local img=$1 bsize
  bsize=$(dumpe2fs -h "$img" 2>/dev/null | awk -F: '/^Block size:/ {gsub(/ /,"",$2); print $2}')
  debugfs -R "ls -p /" "$img" 2>/dev/null | awk -F/ '$3 ~ /^100/ && $6 != "" {print "blocks /" $6}' > "$W/debugfs.cmd"
  debugfs -f "$W/debugfs.cmd" "$img" 2>/dev/null |
    awk '!/^debugfs/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) print $i }' | sort -n -u |
    awk -v bs="$bsize" '
      NR == 1 { s = $1; e = $1; next }
      $1 == e + 1 { e = $1; next }
      { printf "%.0f %.0f\n", s * bs, (e - s + 1) * bs; s = $1; e = $1 }
      END { if (NR) printf "%.0f %.0f\n", s * bs, (e - s + 1) * bs }'
}

sum_ranges() { awk '{ s += $2 } END { printf "%.0f\n", s }' "$1"; }

# An ext4 image of SIZE_MIB MiB whose file system is 25% used, on a
# "disk" whose free space holds old data (random bytes), as a volume that
# has been in use does: a raw copy cannot skip it.
make_ext4_quarter() {  # make_ext4_quarter IMG SIZE_MIB
  local img=$1 size=$2 used0 bsize target
  random_file "$img" "$size"
  mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=0 "$img" >/dev/null
  used0=$(sum_ranges <(used_ranges "$img"))
  target=$(( size * MiB / 4 - used0 ))
  [ "$target" -gt 0 ] || die "ext4 metadata alone exceed 25% of $size MiB"
  rm -rf "$W/files" && mkdir -p "$W/files"
  head -c "$target" /dev/urandom | split -a 4 -b 4M - "$W/files/f"
  mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=0 -d "$W/files" "$img" >/dev/null
  rm -rf "$W/files"
}

# A sparse ext4 image of SIZE holding DATA_MIB MiB of files (fresh
# mkfs.ext4 defaults: inode tables are left unwritten, yet marked used).
make_ext4_sparse() {  # make_ext4_sparse IMG SIZE DATA_MIB
  local img=$1 size=$2 data=$3
  rm -rf "$W/files" && mkdir -p "$W/files"
  head -c $((data * MiB)) /dev/urandom | split -a 4 -b 4M - "$W/files/f"
  rm -f "$img" && truncate -s "$size" "$img"
  mkfs.ext4 -q -F -d "$W/files" "$img" >/dev/null
  rm -rf "$W/files"
}

# ---------------------------------------------------------------- measuring
ROUND=0
REWARM=()
# measure VOLUME OPERATION KIND CLASS -- CMD...
#   KIND: revu, limit or peer. CLASS: which situation the row serves
#   (full, inc0, inc1-<extent>; copy for a raw copy, which serves all).
measure() {
  local vol=$1 op=$2 kind=$3 cls=$4; shift 5
  local slug res logf
  # Set by run_volume when the runs themselves push the volume out of the
  # page cache (the huge volume's LUN writes do): every run starts warm.
  if [ ${#REWARM[@]} -gt 0 ]; then "${REWARM[@]}" || die "warming the cache failed"; fi
  slug=$(printf '%s-%s-%s' "$vol" "$op" "$ROUND" | tr -c 'A-Za-z0-9.-' '_')
  res=$W/log/$slug.res
  logf=$W/log/$slug.log
  "$RUNSTAT" run "$res" -- "$@" > "$logf" 2>&1 || die "runstat failed for $op"
  local wall rchar wchar rbytes wbytes rss status cpu
  read -r wall rchar wchar rbytes wbytes rss status cpu < "$res"
  local vread=- vsent=- used=- count=- xkind=-
  if [ "$kind" = revu ]; then
    [ "$status" = 0 ] || { cat "$logf" >&2; die "revu failed: $op on $vol"; }
    vread=$(awk '/^  bytes read / {print $3}' "$logf")
    vsent=$(awk '/^  extents sent / {print $3}' "$logf")
    used=$(awk '/^  extents used / {print $3}' "$logf")
    count=$(awk '/^  extent count / {print $3}' "$logf")
    xkind=$(awk '/^  transfer / {print $2}' "$logf")
    check_revu "$vol" "$op" "$cls" "$xkind" "$vsent" "$count" "$logf"
  elif [ "$status" != 0 ]; then
    log "   $op on $vol failed (exit $status), row skipped; see below"
    tail -n 5 "$logf" >&2
    return 0
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$ROUND" "$vol" "$op" "$kind" "$cls" \
    "$wall" "$rchar" "$wbytes" "$rss" "$vread" "$vsent" "$used" "$count" "$rbytes" "$cpu" >> "$RAW"
}

# A run that did something else than the row claims would make its figure
# meaningless: a full that went incremental, an unchanged incremental that
# sent, a 1% incremental that sent nothing or everything.
check_revu() {
  local vol=$1 op=$2 cls=$3 xkind=$4 sent=$5 count=$6 logf=$7
  case "$cls" in
    full) [ "$xkind" = full ] ;;
    inc0) [ "$xkind" = incremental ] && [ "$sent" = 0 ] ;;
    inc1-*) [ "$xkind" = incremental ] && [ "$sent" -gt 0 ] && [ "$sent" -lt $(( count / 10 + 1 )) ] ;;
    *) true ;;
  esac || { cat "$logf" >&2; die "$op on $vol: unexpected transfer ($xkind, $sent sent of $count)"; }
}

# revu_cmd HOME SOURCE DEST VOLUME-ID EXTENT [extra...]: the command line of
# one backup, in RCMD. Each series of jobs has its own home directory, so
# the registry's extent size and the checksum databases stay its own.
# Writing a volume's worth of new file into a full page cache runs at very
# different speeds depending on whether as much was deleted just before
# (seen here: a full revu backup of 2 GiB took 3.4 s right after another
# copy was deleted, 7-9 s after reads only, with the extra time spent as
# CPU time of the writer; cp and dd alike). So every run that writes a
# whole copy starts right after the previous such run's output (or, at
# first, a ballast copy) is deleted: writer_start OUTPUT... deletes the
# last outputs and notes these as the next ones.
PREV_OUT=()
writer_start() {
  [ ${#PREV_OUT[@]} -eq 0 ] || rm -rf "${PREV_OUT[@]}"
  PREV_OUT=("$@")
  rm -rf "$@"
}

revu_cmd() {
  local home=$1 src=$2 dest=$3 id=$4 ext=$5; shift 5
  RCMD=(env REVU_HOME="$home" "$REVU" backup --source "$src" --dest "$dest" --volume "$id"
        --extent-size "$ext" --quiet "$@")
}

untimed() {  # untimed LOGNAME CMD...: set-up step whose failure ends the run
  local name=$1; shift
  "$@" > "$W/log/$name.log" 2>&1 || { cat "$W/log/$name.log" >&2; die "set-up step $name failed"; }
}

xlabel() { [ "$1" -ge $MiB ] && echo "$(( $1 / MiB )) MiB" || echo "$(( $1 / 1024 )) KiB"; }

# ---------------------------------------------------------------- one volume
# Rounds over one volume: limit, full copies, then per extent size a block
# of catch-up (untimed), 1% change, incremental with the change, and
# unchanged incremental; rsync follows each revu incremental onto its own
# copy. Every second round runs the steps in reverse order.
#   VOL: name ($W/VOL.used lists its used byte ranges); SRC: the volume;
#   LIMIT_FILE: its used bytes, one after the other;
#   MUTATE_RANGES: bytes the 1% change may touch (empty: none, no
#   incremental-with-change rows); EXTENTS: extent sizes; PEERS: 1 or 0;
#   ROUNDS: rounds for this volume.
run_volume() {
  local vol=$1 src=$2 limitf=$3 mranges=$4 extents=$5 peers=$6 rounds=$7
  local copy=$W/$vol.copy
  if [ "$peers" = 1 ] && have rsync; then untimed "$vol-copy" cp "$src" "$copy"; fi
  if [ "$(stat -c %s "$src")" -le $((64 << 30)) ]; then
    untimed "$vol-ballast" cp "$src" "$W/$vol.ballast"
    sync -d "$W/$vol.ballast"
    PREV_OUT=("$W/$vol.ballast")
  fi
  # Nothing of the set-up may still be waiting for write-back when the
  # clock runs.
  sync -d "$src" "$limitf" && { [ ! -f "$copy" ] || sync -d "$copy"; }
  log "-- $vol: warming the page cache"
  cat "$limitf" > /dev/null
  REWARM=()
  if [ "$(stat -c %s "$src")" -gt $((64 << 30)) ]; then
    # A huge sparse volume is not read whole by anything: its used ranges
    # are what the runs read, and every full backup of it writes as much
    # again, which evicts them; so before every run.
    REWARM=(sh -c '"$0" warm "$1" "$2" && exec cat "$3" > /dev/null' "$RUNSTAT" "$src" "$W/$vol.used" "$limitf")
  else
    cat "$src" > /dev/null
  fi
  [ -f "$copy" ] && cat "$copy" > /dev/null
  local steps=(limit full peers)
  for e in $extents; do steps+=("inc:$e"); done
  for ((r = 1; r <= rounds; r++)); do
    ROUND=$r
    log "-- $vol: round $r of $rounds"
    local order=("${steps[@]}")
    if (( r % 2 == 0 )); then
      order=(); for ((i = ${#steps[@]} - 1; i >= 0; i--)); do order+=("${steps[i]}"); done
    fi
    for s in "${order[@]}"; do
      case "$s" in
        limit)
          measure "$vol" "openssl sha1 (limit)" limit limit -- openssl sha1 "$limitf"
          measure "$vol" "cat > /dev/null (read limit)" limit limit -- sh -c 'exec cat "$1" > /dev/null' sh "$limitf"
          # The same bytes read where they lie in the volume: what reading
          # them costs revu (or partclone) before any hashing.
          if [ "$limitf" != "$src" ]; then
            measure "$vol" "read of the used ranges" limit limit -- "$RUNSTAT" warm "$src" "$W/$vol.used"
          fi
          ;;
        full)
          for e in $extents; do
            writer_start "$W/$vol.full-$e" "$W/home-$vol-full-$e/revudb"
            revu_cmd "$W/home-$vol-full-$e" "$src" "$W/$vol.full-$e" "bench-$vol" "$e" --full
            measure "$vol" "revu full, $(xlabel "$e")" revu full -- "${RCMD[@]}"
          done
          ;;
        peers)
          [ "$peers" = 1 ] || continue
          writer_start "$W/$vol.out-cp"
          measure "$vol" "cp + sync (raw copy)" peer copy -- sh -c 'cp "$1" "$2" && exec sync -d "$2"' sh "$src" "$W/$vol.out-cp"
          writer_start "$W/$vol.out-dd"
          measure "$vol" "dd bs=1M conv=fdatasync (raw copy)" peer copy -- \
            dd if="$src" of="$W/$vol.out-dd" bs=1M conv=fdatasync status=none
          if [ "$vol" != raw ] && have partclone.ext4; then
            writer_start "$W/$vol.out-pc"
            measure "$vol" "partclone.ext4 (used blocks)" peer copy -- \
              partclone.ext4 -q -c -s "$src" -O "$W/$vol.out-pc" -L "$W/log/partclone.log"
          fi
          ;;
        inc:*)
          local e=${s#inc:} dest=$W/$vol.dest-${s#inc:} home=$W/home-$vol-${s#inc:}
          # Bring this destination (and the copy) up to the volume as it is
          # now, which the other extent size's change has moved on.
          revu_cmd "$home" "$src" "$dest" "bench-$vol" "$e"
          untimed "$vol-catchup-$e-$r" "${RCMD[@]}"
          if [ -n "$mranges" ]; then
            untimed "$vol-mutate-$e-$r" "$RUNSTAT" mutate "$src" "$e" 1 "$((r * 1000 + e % 997))" "$mranges"
            measure "$vol" "revu incr. 1% changed, $(xlabel "$e")" revu "inc1-$e" -- "${RCMD[@]}"
            if [ -f "$copy" ]; then
              measure "$vol" "rsync 1% changed ($(xlabel "$e") extents)" peer "inc1-$e" -- \
                rsync --inplace --no-whole-file --ignore-times --fsync "$src" "$copy"
            fi
          fi
          measure "$vol" "revu incr. unchanged, $(xlabel "$e")" revu inc0 -- "${RCMD[@]}"
          if [ -f "$copy" ] && [ "$e" = "${extents%% *}" ]; then
            measure "$vol" "rsync unchanged" peer inc0 -- \
              rsync --inplace --no-whole-file --ignore-times --fsync "$src" "$copy"
          fi
          ;;
      esac
    done
  done
  writer_start
}

# Memory: one backup of the volume in its own job, max RSS of its process.
START=$(date +%s)
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
log "== compare.sh $( [ "$QUICK" = 1 ] && echo "--quick " )($REPS round(s)), load average $LOAD0"

wanted() { case ",$VOLUMES," in *",$1,"*) return 0 ;; esac; return 1; }
: > "$W/volumes.tsv"

# Volume 1: fully written, no file system (every extent used).
if wanted raw; then
  log "-- making raw: $RAW_MIB MiB of random data"
  random_file "$W/raw.img" "$RAW_MIB"
  RAW_USED=$((RAW_MIB * MiB))
  echo "0 $RAW_USED" > "$W/raw.used"
  echo -e "raw\t$RAW_USED\t$RAW_USED\t$RAW_USED" >> "$W/volumes.tsv"
  run_volume raw "$W/raw.img" "$W/raw.img" "$W/raw.used" "65536 4096" 1 "$REPS"
  rm -f "$W/raw.img" "$W/raw.copy"
  rm -rf "$W"/raw.dest-* "$W"/home-raw-*/revudb
fi

# Volume 2: ext4, 25% used.
if wanted ext4; then
  log "-- making ext4: $EXT_MIB MiB, 25% used"
  make_ext4_quarter "$W/ext4.img" "$EXT_MIB"
  used_ranges "$W/ext4.img" > "$W/ext4.used"
  data_ranges "$W/ext4.img" > "$W/ext4.data"
  EXT_USED=$(sum_ranges "$W/ext4.used")
  echo -e "ext4\t$((EXT_MIB * MiB))\t$EXT_USED\t$(sum_ranges "$W/ext4.data")" >> "$W/volumes.tsv"
  untimed ext4-limit "$RUNSTAT" extract "$W/ext4.img" "$W/ext4.used" "$W/ext4.usedbytes"
  run_volume ext4 "$W/ext4.img" "$W/ext4.usedbytes" "$W/ext4.data" "65536 4096" 1 "$REPS"
  rm -f "$W/ext4.img" "$W/ext4.copy" "$W/ext4.usedbytes"
  rm -rf "$W"/ext4.dest-* "$W"/home-ext4-*/revudb
fi

# Volume 3: a huge sparse ext4 volume holding little data.
if wanted sparse; then
  log "-- making sparse: $SPARSE_SIZE ext4 holding $SPARSE_DATA_MIB MiB"
  make_ext4_sparse "$W/sparse.img" "$SPARSE_SIZE" "$SPARSE_DATA_MIB"
  used_ranges "$W/sparse.img" > "$W/sparse.used"
  SP_USED=$(sum_ranges "$W/sparse.used")
  echo -e "sparse\t$(stat -c %s "$W/sparse.img")\t$SP_USED\t$((SPARSE_DATA_MIB * MiB))" >> "$W/volumes.tsv"
  untimed sparse-limit "$RUNSTAT" extract "$W/sparse.img" "$W/sparse.used" "$W/sparse.usedbytes"
  # Each full backup of it writes every used byte into a new LUN (the
  # inode tables too): three rounds at most.
  run_volume sparse "$W/sparse.img" "$W/sparse.usedbytes" "" "65536" 0 $(( REPS < 3 ? REPS : 3 ))
  rm -f "$W/sparse.img" "$W/sparse.usedbytes"
  rm -rf "$W"/sparse.dest-* "$W"/home-sparse-*/revudb
fi
[ -s "$RAW" ] || die "no volume measured (--volumes $VOLUMES)"

# ---------------------------------------------------------------- report
LOAD1=$(cut -d' ' -f1-3 /proc/loadavg)
CSV=$OUT/$TAG.csv
TXT=$OUT/$TAG.txt
awk -F'\t' -v csv="$CSV" -v volfile="$W/volumes.tsv" '
function median(key,   n, i, j, t, a) {
  n = cnt[key]; for (i = 1; i <= n; i++) a[i] = vals[key, i]
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function hb(x) {
  if (x == "-" || x == "") return "-"
  if (x >= 1073741824) return sprintf("%.2f GiB", x / 1073741824)
  if (x >= 1048576) return sprintf("%.1f MiB", x / 1048576)
  if (x >= 1024) return sprintf("%.1f KiB", x / 1024)
  return sprintf("%d B", x)
}
function add(key, field, v) { cnt2[key, field]++; vals2[key, field, cnt2[key, field]] = v }
function med2(key, field,   n, i, j, t, a) {
  n = cnt2[key, field]; if (!n) return "-"
  for (i = 1; i <= n; i++) a[i] = vals2[key, field, i]
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
BEGIN {
  while ((getline line < volfile) > 0) { split(line, f, "\t"); vsize[f[1]] = f[2]; vused[f[1]] = f[3]; vdata[f[1]] = f[4] }
}
{
  key = $2 SUBSEP $3
  if (!(key in seen)) { seen[key] = 1; order[++nrows] = key; vol[key] = $2; op[key] = $3; kind[key] = $4; cls[key] = $5 }
  cnt[key]++; vals[key, cnt[key]] = $6
  add(key, "rchar", $7); add(key, "wbytes", $8); add(key, "cpu", $15)
  if ($9 > rss[key]) rss[key] = $9
  if ($10 != "-") add(key, "vread", $10)
  if ($12 != "-") used[key] = $12
  if ($13 != "-") count[key] = $13
}
END {
  for (i = 1; i <= nrows; i++) {
    k = order[i]; t[k] = median(k)
    if (kind[k] == "limit" && op[k] ~ /^openssl/) { limit[vol[k]] = t[k]; limitCpu[vol[k]] = med2(k, "cpu") }
  }
  # Best peer per row: the fastest peer on the same volume that leaves an
  # up-to-date copy in the same situation (a raw copy always does).
  for (i = 1; i <= nrows; i++) {
    k = order[i]; best[k] = ""; bestT[k] = 0
    if (kind[k] == "limit") continue
    for (j = 1; j <= nrows; j++) {
      p = order[j]
      if (kind[p] != "peer" || vol[p] != vol[k]) continue
      if (cls[p] != "copy" && cls[p] != cls[k]) continue
      if (best[k] == "" || t[p] < bestT[k]) { best[k] = op[p]; bestT[k] = t[p] }
    }
  }
  rows = volfile; sub(/volumes\.tsv$/, "rows.tsv", rows)
  hdr = sprintf("%-7s %-38s %8s %6s %10s %10s %7s %7s %7s %7s  %s", "volume", "operation", "median s", "CPU s", "read", "written", "MiB/s", "x limit", "(CPU)", "x peer", "best peer")
  print hdr; gsub(/./, "-", hdr); print hdr
  print "volume,operation,kind,runs,median_s,cpu_s,bytes_read,bytes_written,work_bytes,throughput_MiB_s,x_limit,x_limit_cpu,x_best_peer,best_peer,max_rss_KiB,volume_bytes_read,extents_used,extent_count" > csv
  last = ""
  for (i = 1; i <= nrows; i++) {
    k = order[i]; v = vol[k]
    if (last != "" && v != last) print ""
    last = v
    w = vused[v]; tp = (t[k] > 0) ? w / t[k] / 1048576 : 0
    xl = (v in limit && t[k] > 0) ? sprintf("%.2f", limit[v] / t[k]) : "-"
    c = med2(k, "cpu"); xc = (v in limitCpu && c > 0) ? sprintf("%.2f", limitCpu[v] / c) : "-"
    xp = (best[k] != "" && t[k] > 0) ? sprintf("%.2f", bestT[k] / t[k]) : "-"
    printf "%-7s %-38s %8.3f %6.2f %10s %10s %7.0f %7s %7s %7s  %s\n", v, op[k], t[k], c, hb(med2(k, "rchar")), hb(med2(k, "wbytes")), tp, xl, xc, xp, best[k]
    printf "%s,\"%s\",%s,%d,%.6f,%.3f,%.0f,%.0f,%.0f,%.1f,%s,%s,%s,\"%s\",%d,%s,%s,%s\n", v, op[k], kind[k], cnt[k], t[k], c, med2(k, "rchar"), med2(k, "wbytes"), w, tp, xl, xc, xp, best[k], rss[k], med2(k, "vread"), (k in used) ? used[k] : "-", (k in count) ? count[k] : "-" > csv
    printf "%s\t%s\t%s\t%.6f\t%.1f\t%s\t%s\t%d\t%s\t%s\t%s\t%s\t%.6f\n", v, op[k], kind[k], t[k], tp, xl, xp, rss[k], med2(k, "vread"), (k in used) ? used[k] : "-", (k in count) ? count[k] : "-", xc, c > rows
  }
}' "$RAW" | tee "$TXT"

# Targets, each a ratio from the same run.
awk -F'\t' -v volfile="$W/volumes.tsv" -v quick="$QUICK" '
BEGIN { while ((getline line < volfile) > 0) { split(line, f, "\t"); vsize[f[1]] = f[2]; vused[f[1]] = f[3]; vdata[f[1]] = f[4] } }
{ k = $1 "|" $2; t[k] = $4; xl[k] = $6; rss[k] = $8; vread[k] = $9; used[k] = $10; count[k] = $11; xc[k] = $12; cpu[k] = $13 }
function hb(x) {
  if (x >= 2^40) return sprintf("%.1f TiB", x / 2^40)
  if (x >= 2^30) return sprintf("%.1f GiB", x / 2^30)
  if (x >= 2^20) return sprintf("%.1f MiB", x / 2^20)
  return sprintf("%.1f KiB", x / 1024)
}
function ok(c) { return c ? "met" : "MISSED" }
function report(name, value, cpuValue, verdict) { printf "  %-66s %-8s %-11s %s\n", name, value, cpuValue, verdict }
function cr(a, b) { return (a > 0 && b > 0) ? sprintf("(CPU %.2f)", a / b) : "" }
function ratio(a, b) { return (a != "" && b != "" && b > 0) ? a / b : "" }
END {
  print ""; print "targets (wall-time ratio, CPU-time ratio)" (quick ? "; tiny --quick volumes: the figures only show that the harness works" : "") ":"
  for (e = 1; e <= 2; e++) {
    lab = (e == 1) ? "64 KiB" : "4 KiB"; goal = (e == 1) ? 0.90 : 0.75
    k = "raw|revu incr. unchanged, " lab
    if (k in t) report("incr. unchanged " lab " vs openssl sha1 (raw, >= " goal ")", sprintf("%.2f x", xl[k]), "(CPU " xc[k] ")", ok(xl[k] >= goal))
    k = "ext4|revu incr. unchanged, " lab
    if (k in t) report("incr. unchanged " lab " vs openssl sha1 (ext4, >= " goal ")", sprintf("%.2f x", xl[k]), "(CPU " xc[k] ")", ok(xl[k] >= goal))
  }
  pc = "ext4|partclone.ext4 (used blocks)"
  for (e = 1; e <= 2; e++) {
    lab = (e == 1) ? "64 KiB" : "4 KiB"; k = "ext4|revu full, " lab
    if ((k in t) && (pc in t)) report("full " lab " vs partclone.ext4 (ext4, > 1: faster)", sprintf("%.2f x", t[pc] / t[k]), cr(cpu[pc], cpu[k]), ok(t[pc] > t[k]))
  }
  for (vi = 1; vi <= 2; vi++) {
    v = (vi == 1) ? "raw" : "ext4"
    for (e = 1; e <= 2; e++) {
      lab = (e == 1) ? "64 KiB" : "4 KiB"; k = v "|revu incr. 1% changed, " lab; rk = v "|rsync 1% changed (" lab " extents)"
      if ((k in t) && (rk in t)) report("incr. 1% changed " lab " vs rsync --inplace (" v ", >= 2)", sprintf("%.2f x", t[rk] / t[k]), cr(cpu[rk], cpu[k]), ok(t[rk] >= 2 * t[k]))
    }
  }
  k = "sparse|revu full, 64 KiB"
  if (k in t) {
    r = ratio(vread[k], vused["sparse"])
    report("sparse: volume bytes read / used bytes per the block bitmaps (<= 1.1)", sprintf("%.3f", r), "", ok(r <= 1.1))
    printf "    used per the block bitmaps %.2f GiB, by revu extents %.2f GiB, file data %.2f GiB, read %.2f GiB (%.1f x the data)\n",
      vused["sparse"] / 2^30, used[k] * 65536 / 2^30, vdata["sparse"] / 2^30, vread[k] / 2^30, ratio(vread[k], vdata["sparse"])
  }
  print ""; print "peak memory (max RSS of the revu process):"
  for (vi = 1; vi <= 3; vi++) {
    v = (vi == 1) ? "raw" : (vi == 2) ? "ext4" : "sparse"
    for (m = 1; m <= 2; m++) {
      k = v "|revu " ((m == 1) ? "full" : "incr. unchanged") ", 64 KiB"
      if (k in t) printf "  %-7s %-28s %8.1f MiB   (volume %s, %s extents, bitmap %s)\n", v, ((m == 1) ? "full" : "incr. unchanged") ", 64 KiB", rss[k] / 1024, hb(vsize[v]), count[k], hb(count[k] / 8)
    }
  }
}' "$W/rows.tsv" | tee -a "$TXT"

LOAD2=$(cut -d' ' -f1-3 /proc/loadavg)
{
  echo
  echo "load average: $LOAD0 at the start, $LOAD1 before the report ($(nproc) CPUs); $(( $(date +%s) - START )) s in all"
  echo "throughput = the volume's used bytes / median wall time; x limit = openssl sha1 time over the same bytes / this time;"
  echo "x peer = the best peer's time / this time (> 1: faster); CPU s = user + system time of all its processes;"
  echo "read = bytes through read calls (pipes between a tool's processes too), written = file bytes dirtied"
} | tee -a "$TXT"
: "$LOAD2"

if have gnuplot; then
  awk -F'\t' '{ c = ($3 == "revu") ? 1 : ($3 == "limit") ? 2 : 3
               printf "%d\t%s: %s\t%s\t%d\n", NR - 1, $1, $2, $5, c }' "$W/rows.tsv" > "$W/plot.dat"
  gnuplot -e "datafile='$W/plot.dat'; outfile='$OUT/$TAG.png'; titletext='revu backup vs limit and peers ($(date +%F), load $LOAD0)'" \
    "$ROOT/bench/plot.gnuplot" 2>"$W/log/gnuplot.log" || { log "gnuplot failed:"; cat "$W/log/gnuplot.log" >&2; }
fi
log "results: $CSV, $TXT$(have gnuplot && echo ", $OUT/$TAG.png")"
exit 0
}
