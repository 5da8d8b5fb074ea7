#!/usr/bin/env bash
# What the README and the manual page both show, they show alike: the
# example run that opens the README is the manual page's first example,
# line for line, and each message DIAGNOSTICS lists is quoted in the README
# in the same words (its variable parts as `...`, or filled in).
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

# Each message under DIAGNOSTICS: the line after .TP, its italic words
# (the parts that vary) as "...".
messages=$(awk '
    /^\.SH / { inside = ($2 == "DIAGNOSTICS"); next }
    !inside { next }
    /^\.TP$/ { take = 1; next }
    take {
        take = 0
        macro = $1
        rest = substr($0, length(macro) + 2)
        if (macro == ".B") {
            gsub(/"/, "", rest)
            print rest
            next
        }
        text = ""
        n = 0
        while (rest != "") {
            if (substr(rest, 1, 1) == "\"") {
                end = index(substr(rest, 2), "\"")
                word = substr(rest, 2, end - 1)
                rest = substr(rest, end + 2)
            } else {
                end = index(rest, " ")
                if (end == 0) { word = rest; rest = "" }
                else { word = substr(rest, 1, end - 1); rest = substr(rest, end) }
            }
            sub(/^ /, "", rest)
            italic = (macro == ".BI" && n % 2 == 1)
            if (italic) {
                lead = word; sub(/[^ ].*$/, "", lead)
                trail = word; sub(/^.*[^ ]/, "", trail)
                word = lead "..." trail
            }
            text = text word
            n++
        }
        print text
    }' man/mbpeek.1.in)
# A quote may be wrapped across lines; code blocks hold none.
quotes=$(grep -v '^```' README.md | tr '\n' ' ' | grep -o '`[^`]*`' | tr -d '`')
missing=0
while IFS= read -r message; do
    pattern=$(printf '%s' "$message" | sed -e 's/[][\\.^$*+?(){}|]/\\&/g' -e 's/\\\.\\\.\\\./.*/g')
    if ! grep -qxF -- "$message" <<<"$quotes" && ! grep -qxE -- "$pattern" <<<"$quotes"; then
        echo "DIAGNOSTICS lists \"$message\"; the README quotes it nowhere alike" >&2
        missing=1
    fi
done <<<"$messages"
[ "$missing" = 0 ] || exit 1
echo "every message DIAGNOSTICS lists is quoted alike in the README ($(wc -l <<<"$messages"))"
