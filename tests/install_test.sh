#!/bin/sh
# cmake --install and the Debian package both install a program that converts a fixture, the
# manual under both names, and the README with the doc/ pages and pictures it links to; the
# programs are hardened as Debian's own (bind-now, PIE, stack protector, fortified calls) and
# carry no .comment; lintian finds nothing, pedantic included.
#   install_test.sh BUILD_DIR MAKE_COMPACT HARDENED README PROGRAM...
#   (HARDENED: ON where the build has Debian's hardening; README: the source tree's README.md;
#   PROGRAM: the names the build makes, seaslab and, where it is built, seaslab-dos)
set -eu
build=$1 make_compact=$2 hardened=$3 readme=$4
shift 4
programs=$*
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$make_compact" -y 1 "$scratch/sst.nc"

check_tree() { # ROOT: the installed files are there and the program works
  for program in $programs; do
    for f in "bin/$program" "share/man/man1/$program.1.gz"; do
      [ -e "$1/$f" ] || { echo "missing $f under $1"; exit 1; }
    done
  done
  for f in share/doc/seaslab/copyright share/doc/seaslab/changelog.Debian.gz; do
    [ -e "$1/$f" ] || { echo "missing $f under $1"; exit 1; }
  done
  case " $programs " in
  *" seaslab-dos "*) ;;
  *)
    for f in bin/seaslab-dos share/man/man1/seaslab-dos.1.gz; do
      [ ! -e "$1/$f" ] || { echo "$f installed under $1, seaslab-dos not built"; exit 1; }
    done
    ;;
  esac
  # The README and every page and picture it links to, as they stand beside it in the tree.
  links=$(grep -o '(doc/[^)]*)' "$readme" | tr -d '()' | sort -u)
  [ -n "$links" ] || { echo "no doc/ links in $readme"; exit 1; }
  cmp -s "$readme" "$1/share/doc/seaslab/README.md" || { echo "README.md not installed under $1"; exit 1; }
  for link in $links; do
    cmp -s "$(dirname "$readme")/$link" "$1/share/doc/seaslab/$link" ||
      { echo "$link, linked from the README, not installed under $1"; exit 1; }
  done
  for page in $programs; do
    MANPATH="$1/share/man" MANWIDTH=80 man "$page" 2>/dev/null | grep -q '^DIAGNOSTICS' ||
      { echo "man $page does not open the manual under $1"; exit 1; }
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
for name in $programs; do
  program=$scratch/root/usr/bin/$name
  [ "$hardened" = ON ] || break # the sanitizer and fuzzing builds instrument their own way
  readelf -d "$program" | grep -q 'FLAGS_1.*NOW.*PIE' || { echo "$program: not bind-now PIE"; exit 1; }
  readelf -lW "$program" | grep -q GNU_RELRO || { echo "$program: no RELRO"; exit 1; }
  nm -D "$program" | grep -q ' U __stack_chk_fail' || { echo "$program: no stack protector"; exit 1; }
  nm -D "$program" | grep -q ' U __.*_chk@' || { echo "$program: no fortified calls"; exit 1; }
  ! readelf -S "$program" | grep -q '\.comment' || { echo "$program: has a .comment section"; exit 1; }
done

command -v lintian >/dev/null 2>&1 || {
  echo "lintian is not installed (script/bootstrap installs it): package not checked"
  exit 77
}
# Every tag down to the pedantic ones, overridden tags aside (cmake/package.cmake says why);
# root is how CI runs, and lintian's note about it is not a finding.
report=$(lintian --info --pedantic "$deb" 2>&1 | grep -v 'running with root privileges' || true)
if printf '%s\n' "$report" | grep -q '^[EWIPX]: '; then
  printf 'lintian:\n%s\n' "$report"
  exit 1
fi
echo "installed and packaged: $(basename "$deb")"
