#!/bin/sh
# The manual renders without a warning and names every option the program takes.
#   man_test.sh MANPAGE SOURCE
set -eu
page=$1 source=$2
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man warnings: $warnings"; exit 1; }
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
letters=$(sed -n 's/.*kOptions\[\] = "\([^"]*\)".*/\1/p' "$source" | tr -d ':' | fold -w1)
[ -n "$letters" ] || { echo "no option string in $source"; exit 1; }
status=0
for letter in $letters; do
  printf '%s\n' "$text" | grep -q -- "-$letter\b" || { echo "option -$letter missing"; status=1; }
done
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES DIAGNOSTICS "EXIT STATUS" EXAMPLES LIMITATIONS; do
  printf '%s\n' "$text" | grep -q "^$section" || { echo "section $section missing"; status=1; }
done
exit $status
