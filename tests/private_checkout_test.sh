#!/bin/sh
# The end-to-end suites as they run from a checkout inside a directory other users may not
# search, as a newcomer's is as root (/root, a mktemp -d folder): in a mount namespace of
# its own, the source and build trees keep their paths but each becomes a directory of mode
# 0700 that holds their entries, so a test that runs the program as another user meets what
# such a checkout gives it. Nothing outside the namespace changes.
#   private_checkout_test.sh SOURCE_DIR BUILD_DIR TEST_PROGRAM...
# Exit status 77: not root, or no mount namespace or setpriv here.
set -eu
if [ "${1-}" != --inside ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null ||
    ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    echo "private_checkout_test: needs root, a mount namespace and setpriv: skipped"
    exit 77
  fi
  exec unshare -m sh "$0" --inside "$@"
fi
shift
source_dir=$1 build_dir=$2
shift 2
scratch=$(mktemp -d)
mkdir "$scratch/logs"
# The trees are bound under the scratch directory: nothing there is removed but the logs
# and what rmdir takes, an empty directory.
clean() {
  rm -rf "$scratch/logs"
  for real in "$scratch"/real*; do
    [ -d "$real" ] && umount "$real" && rmdir "$real" || true
  done
  rmdir "$scratch"
}
trap clean EXIT

# DIR keeps its entries at their paths, in a directory only root may search.
hide() {
  real=$scratch/real$(ls "$scratch" | wc -l | tr -d ' ')
  mkdir "$real"
  mount --bind "$1" "$real"
  mount -t tmpfs -o mode=0700 tmpfs "$1"
  ls -A "$real" | while IFS= read -r name; do
    if [ -L "$real/$name" ]; then
      ln -s "$(readlink "$real/$name")" "$1/$name"
      continue
    fi
    if [ -d "$real/$name" ]; then mkdir "$1/$name"; else : >"$1/$name"; fi
    mount --bind "$real/$name" "$1/$name"
  done
}
hide "$source_dir"
case $build_dir in
"$source_dir"/*) ;;
*) hide "$build_dir" ;;
esac
for dir in "$source_dir" "$build_dir"; do
  if setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$dir"; then
    echo "private_checkout_test: another user still reaches $dir"
    exit 1
  fi
done

# One after the other: a program started in the background by sh ignores SIGINT, which the
# tests of interrupted runs send.
status=0
for program; do
  log=$scratch/logs/$(basename "$program").log
  if "$program" --gtest_brief=1 >"$log" 2>&1; then
    grep '^\[  PASSED  \]' "$log" | sed "s|^|$(basename "$program"): |"
  else
    cat "$log"
    status=1
  fi
done
exit "$status"
