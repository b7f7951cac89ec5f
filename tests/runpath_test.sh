#!/bin/sh
# The build-tree program loads no library from the working directory or a data directory:
# its dynamic section names no run path with an empty or relative entry, and a planted
# libnetcdf.so.19 there does not run (while LD_LIBRARY_PATH=. shows that it would).
#   runpath_test.sh PROGRAM PLANTED_LIBRARY MAKE_COMPACT
set -eu
program=$1 planted=$2 make_compact=$3
command -v readelf >/dev/null || { echo "readelf is not installed: skipped"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Every run path entry is absolute, or relative to the program itself ($ORIGIN).
readelf -d "$program" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p' >"$scratch/paths"
while IFS= read -r paths; do
  printf '%s\n' "$paths" | tr ':' '\n' | while IFS= read -r entry; do
    case $entry in
    /* | '$ORIGIN' | '$ORIGIN/'*) ;;
    *) echo "run path entry \"$entry\" of \"$paths\" is searched from the working directory"; exit 1 ;;
    esac
  done
  # An empty last entry is not read by the inner loop: a trailing or doubled colon is one.
  case $paths in
  :* | *: | *::*) echo "run path \"$paths\" has an empty entry: the working directory"; exit 1 ;;
  esac
done <"$scratch/paths"

mkdir "$scratch/data"
"$make_compact" -y 1 "$scratch/data/sst.nc"
cp "$planted" "$scratch/libnetcdf.so.19"
cp "$planted" "$scratch/data/libnetcdf.so.19"

# The check itself: with the directory on the search path, the planted library runs.
status=0
(cd "$scratch" && LD_LIBRARY_PATH=. "$program" -m 1,1 -d data/ sst.nc) >/dev/null 2>&1 || status=$?
[ "$status" -eq 42 ] && [ -e "$scratch/planted-library-ran" ] ||
  { echo "the planted library does not show that it ran (status $status; 127: a netCDF function without a stub in planted_library.c)"; exit 1; }
rm -f "$scratch/planted-library-ran" "$scratch/osma.dat" "$scratch/osma.ctl"

for cwd in "$scratch" "$scratch/data"; do
  input=data/sst.nc
  [ "$cwd" = "$scratch/data" ] && input=sst.nc
  (cd "$cwd" && env -u LD_LIBRARY_PATH "$program" -m 1,1 "$input") >/dev/null ||
    { echo "the program failed in $cwd (status $?)"; exit 1; }
  [ ! -e "$cwd/planted-library-ran" ] || { echo "a libnetcdf.so.19 in $cwd was loaded"; exit 1; }
  [ "$(wc -c <"$cwd/osma.dat")" -eq $((4 * 360 * 180)) ] || { echo "no field written in $cwd"; exit 1; }
done
echo "no library loaded from the working or the data directory"
