#!/bin/sh
# The manual renders without a warning, names every option the program takes, and its
# synopsis shows every option of the usage lines of --help, as the program's text has them.
#   man_test.sh MANPAGE HELP_TEXT SEASLAB [EMULATOR...]
set -eu
page=$1 help=$2 program=$3
shift 3
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man warnings: $warnings"; exit 1; }
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
# The letters the built program takes: each one it does not call unknown, given with a word
# after it (so that -h, an answer only alone, counts as what it is then), in an empty directory.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
letters=
for letter in $(printf '%s' ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 | fold -w1); do
  err=$(cd "$scratch" && "$@" "$program" "-$letter" word 2>&1 >/dev/null) || true
  case $err in
  *"unknown option -$letter:"*) ;;
  *) letters="$letters $letter" ;;
  esac
done
[ -n "$letters" ] || { echo "no option taken by $program"; exit 1; }
status=0
for letter in $letters; do
  printf '%s\n' "$text" | grep -q -- "-$letter\b" || { echo "option -$letter missing"; status=1; }
done
# The usage lines of --help: each one's start ("seaslab", "seaslab -l") and each bracketed
# option ("[-d path]", "[-B lon1,lon2,lat1,lat2[,stride]]"), blanks as the synopsis renders them.
synopsis=$(printf '%s\n' "$text" | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' | tr -s ' \n' '  ')
usage=$(grep '^ seaslab ' "$help") || { echo "no usage line in $help"; exit 1; }
parts=$(printf '%s\n' "$usage" | sed 's/^ \([^[]*[^[ ]\) *\[.*/\1/'
  printf '%s\n' "$usage" | grep -oE '\[-[^][]*(\[[^][]*\])?[^][]*\]')
while IFS= read -r part; do
  case $synopsis in
  *" $part "*) ;;
  *) echo "synopsis lacks $part"; status=1 ;;
  esac
done <<EOF_PARTS
$parts
EOF_PARTS
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES DIAGNOSTICS "EXIT STATUS" EXAMPLES LIMITATIONS; do
  printf '%s\n' "$text" | grep -q "^$section" || { echo "section $section missing"; status=1; }
done
exit $status
