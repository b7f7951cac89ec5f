#!/bin/sh
# cmake --install and the Debian package both install a program that converts a fixture.
#   install_test.sh BUILD_DIR MAKE_COMPACT
set -eu
build=$1 make_compact=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$make_compact" -y 1 "$scratch/sst.nc"

check_tree() { # ROOT: the installed files are there and the program works
  for f in bin/seaslab bin/seaslab-dos share/man/man1/seaslab.1; do
    [ -e "$1/$f" ] || { echo "missing $f under $1"; exit 1; }
  done
  (cd "$scratch" && "$1/bin/seaslab" -m 1,2 -o run.dat sst.nc)
  [ "$(wc -c <"$scratch/run.dat")" -eq $((2 * 4 * 360 * 180)) ] || { echo "wrong size"; exit 1; }
  grep -q '^TDEF    2 LINEAR 15jan1900  1mo$' "$scratch/run.ctl"
  rm -f "$scratch/run.dat" "$scratch/run.ctl"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/seaslab_*.deb)
dpkg-deb -f "$deb" Depends | grep -q libnetcdf
dpkg -x "$deb" "$scratch/root"
check_tree "$scratch/root/usr"
echo "installed and packaged: $(basename "$deb")"
