#!/bin/sh
# memcheck of typical runs: no invalid access, nothing lost on the success path.
#   valgrind_test.sh SEASLAB MAKE_COMPACT
set -eu
seaslab=$1 make_compact=$2
command -v valgrind >/dev/null || { echo "valgrind is not installed: skipped"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$make_compact" -y 2 sst.nc
"$make_compact" -k air -y 2 -s air_t.nc
check() {
  valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
    "$seaslab" "$@" >/dev/null
}
check -g -s -m 1,2 -y 45,46 -X -100,100,3 sst.nc air_t.nc
check -a -m 12,12 -Y -30,30,2 -o text.dat sst.nc
check -m 1,2 -y 45,46 -X -100,100,3 -n out.nc sst.nc air_t.nc
