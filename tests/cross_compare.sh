#!/bin/sh
# The cross-built programs write what the native ones write: the same descriptors and ASCII
# files, the Unix conventions' data file byte-swapped word for word (each host's own order),
# the DOS conventions' data file byte for byte (little-endian everywhere). Made-up fixtures
# of every kind and the real sample, where ferret-datasets is installed.
# Without an emulator the other build is one of this host (the portable build): every file
# is then the same byte for byte, and the netCDF files (-n) hold the same, history aside.
# seaslab-dos is compared where both builds have it (a build without fopencookie or funopen
# makes none).
#   cross_compare.sh NATIVE_BUILD CROSS_BUILD [EMULATOR]
set -eu
native=$1 cross=$2 emulator=${3:-}
for program in "$native/seaslab" "$native/tests/make_compact"; do
  [ -x "$program" ] || { echo "no native build at $native (script/test makes one first)"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/native" "$scratch/cross"

inputs=""
for kind in sst air wind pressure; do
  "$native/tests/make_compact" -k "$kind" -y 2 "$scratch/$kind.nc"
  inputs="$inputs $kind.nc"
done
"$native/tests/make_compact" -k sst -y 2 -s -f 64bit "$scratch/shuffled.nc"
inputs="$inputs shuffled.nc"
real=""
if [ -d /usr/share/ferret-vis/data ] && [ -x "$native/tests/make_sample" ]; then
  "$native/tests/make_sample" sst "$scratch/coads.nc"
  "$native/tests/make_sample" uwnd "$scratch/fnoc.nc"
  real="coads.nc fnoc.nc"
else
  echo "ferret-datasets is not installed: the real sample is not compared"
fi

words() { # FILE ORDER: the file as 32-bit words of that byte order
  od -An -v -tx4 --endian="$2" "$1"
}
compared=0
compare() { # NAME UNIX_OR_DOS ARGS...: run both builds in their own directory, compare
  name=$1 conventions=$2
  shift 2
  suffix=""
  [ "$conventions" = dos ] && suffix=-dos
  (cd "$scratch" && "$native/seaslab$suffix" -o "native/$name.dat" -c "native/$name.ctl" "$@" >/dev/null)
  (cd "$scratch" && ${emulator:+"$emulator"} "$cross/seaslab$suffix" -o "cross/$name.dat" \
    -c "cross/$name.ctl" "$@" >/dev/null)
  [ -s "$scratch/native/$name.dat" ] || { echo "$name: no data written"; exit 1; }
  sed 's/native/cross/' "$scratch/native/$name.ctl" | cmp -s - "$scratch/cross/$name.ctl" ||
    { echo "$name: the descriptors differ"; exit 1; }
  if [ "$conventions" = unix ] && [ "$ascii" = no ] && [ -n "$emulator" ]; then
    [ "$(words "$scratch/native/$name.dat" little | cksum)" = "$(words "$scratch/cross/$name.dat" big | cksum)" ] ||
      { echo "$name: the cross data file is not the native one byte-swapped"; exit 1; }
    ! cmp -s "$scratch/native/$name.dat" "$scratch/cross/$name.dat" ||
      { echo "$name: the data files are byte-identical: both hosts have one byte order"; exit 1; }
  else
    cmp "$scratch/native/$name.dat" "$scratch/cross/$name.dat" ||
      { echo "$name: the data files differ"; exit 1; }
  fi
  compared=$((compared + 1))
}
# The netCDF output of both builds of this host: what it holds, but for the history line,
# which names the time and the file.
compare_netcdf() { # NAME UNIX_OR_DOS ARGS...
  name=$1 conventions=$2
  shift 2
  suffix=""
  [ "$conventions" = dos ] && suffix=-dos
  (cd "$scratch/native" && "$native/seaslab$suffix" -n "$name.nc" "$@" >/dev/null)
  (cd "$scratch/cross" && "$cross/seaslab$suffix" -n "$name.nc" "$@" >/dev/null)
  for build in native cross; do
    ncdump "$scratch/$build/$name.nc" | grep -v '^		:history = ' >"$scratch/$build/$name.cdl"
  done
  cmp "$scratch/native/$name.cdl" "$scratch/cross/$name.cdl" ||
    { echo "$name: the netCDF files differ"; exit 1; }
  compared=$((compared + 1))
}

all_conventions=unix
if [ -x "$native/seaslab-dos" ] && [ -x "$cross/seaslab-dos" ]; then
  all_conventions="unix dos"
else
  echo "seaslab-dos is not built in both builds: the DOS conventions are not compared"
fi
for conventions in $all_conventions; do
  ascii=no
  # shellcheck disable=SC2086
  compare "made-$conventions" "$conventions" $inputs
  compare "made-anom-$conventions" "$conventions" -y 45,46 -s -i 1,360,3 -j 10,170,2 $inputs
  if [ -n "$real" ]; then
    compare "real-$conventions" "$conventions" $real
    compare "real-anom-$conventions" "$conventions" -y 80,90 -m 6,8 -X -179,-70,2 fnoc.nc
  fi
  ascii=yes
  compare "ascii-$conventions" "$conventions" -a -m 1,2 sst.nc shuffled.nc
  if [ -z "$emulator" ]; then
    # shellcheck disable=SC2086
    compare_netcdf "made-$conventions" "$conventions" -y 45,46 -m 1,6 -d ../ $inputs
  fi
done
echo "$compared runs: the same descriptors, and the data files as each host's conventions order them"
