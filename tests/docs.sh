#!/usr/bin/env bash
# The example run that opens the README is the manual page's first
# example, line for line: shown twice, written once.
#   docs.sh SOURCE_DIR
set -euo pipefail
cd "$1"
readme=$(awk '/^```$/ { if (inside) exit; inside = 1; next } inside' README.md)
page=$(awk '/^\.EX$/ { inside = 1; next } /^\.EE$/ { exit } inside' man/mbpeek.1.in)
if [ "$readme" != "$page" ]; then
    diff <(echo "$readme") <(echo "$page") >&2 || true
    echo "README's example and the manual page's first differ" >&2
    exit 1
fi
echo "README's example is the manual page's"
