#!/bin/bash
# Builds logcycle with <sys/pidfd.h> as Debian 12's image ships it (libc6-dev
# 2.36-9+deb12u14, which declares pidfd_open without C linkage) first on the
# include path, and runs the README's first example with it: the build must
# not depend on the C library's point release. Exits 77 where the package
# cannot be had (no apt-get, no archive, or the release gone from it).
#   image_header_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$1 work=$2
release=2.36-9+deb12u14

fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work"
cd "$work"
deb=libc6-dev_${release}_amd64.deb
if [ ! -f "$deb" ]; then
  if ! command -v apt-get >/dev/null; then
    echo "skipped: no apt-get here to fetch libc6-dev $release"
    exit 77
  fi
  # As root, apt's download user may not write here: the download warns and
  # goes on as root, which is what is wanted.
  if ! apt-get download "libc6-dev=$release" >download.out 2>&1; then
    echo "skipped: libc6-dev $release cannot be had here: $(tail -1 download.out)"
    exit 77
  fi
fi
rm -rf include build run
mkdir -p include/sys run
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/include/x86_64-linux-gnu/sys/pidfd.h > include/sys/pidfd.h
# The header is the one that breaks a C++ build that includes it.
grep -q 'pidfd_open' include/sys/pidfd.h || fail "the package holds no pidfd_open"
if grep -q -e '__BEGIN_DECLS' -e 'extern "C"' include/sys/pidfd.h; then
  fail "libc6-dev $release's <sys/pidfd.h> has C linkage: this check proves nothing"
fi

cmake -S "$source" -B build -DCMAKE_BUILD_TYPE=Release -DLOGCYCLE_WERROR=ON -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="-isystem $work/include" >configure.out 2>&1 || fail "configure: $(cat configure.out)"
cmake --build build --target logcycle -j2 >build.out 2>&1 ||
  fail "logcycle does not build with libc6-dev $release's <sys/pidfd.h>: $(tail -20 build.out)"

demo="printf 'hello\\n' | build/logcycle demo.log 86400 7; echo \$?"
grep -qxF "    $demo" "$source/README.md" || fail "the README no longer shows: $demo"
said=$(cd run && eval "${demo//build\/logcycle/$work/build/logcycle}")
[ "$said" = 3 ] && [ "$(cat run/demo.log)" = hello ] || fail "the README's first example said $said"
echo "ok: built with libc6-dev $release's <sys/pidfd.h> first, and ran"
