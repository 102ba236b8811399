#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
set -euo pipefail
PKGS=(build-essential cmake g++ pkg-config libssl-dev libext2fs-dev e2fsprogs
      libgtest-dev googletest libgmock-dev libbenchmark-dev
      clang libclang-rt-14-dev gdisk fdisk util-linux
      xfsprogs ntfs-3g dosfstools exfatprogs partclone mtools fusefat exfat-fuse
      valgrind strace rsync gnuplot-nox)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
