#!/usr/bin/env bash
# What the README and the manual page both show, they show alike: the
# example run that opens the README is the manual page's first example,
# line for line; each message DIAGNOSTICS lists is quoted in the README in
# the same words (its variable parts as `...`, or filled in); and each
# line of the table of what a failed run says to check (hints/what_to_check.cpp)
# is listed under DIAGNOSTICS, so that a hint changed in one of the three
# and not the others fails.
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
    /^\.T[PQ]$/ { take = 1; next }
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

# What the manual page quotes of a run outside DIAGNOSTICS (OUTPUT,
# FAILING LINES, EXAMPLES) is quoted in the README too, where the field
# guide's runs prove it: each phrase in bold there (its italic parts as
# "..."), and each line of an example that is a message (ERROR ...,
# mbpeek: ..., a flush), within a README quote alike.
page_quotes=$(awk '
    /^\.SH / { inside = ($2 == "OUTPUT" || $0 ~ /^\.SH "?FAILING LINES"?$/ || $2 == "EXAMPLES"); next }
    !inside { next }
    /^\.EX$/ { example = 1; next }
    /^\.EE$/ { example = 0; next }
    example {
        if ($0 ~ /^(ERROR |mbpeek: )/ || $0 ~ /flushed/) print
        next
    }
    /^\.(B|BR|BI) "/ {
        macro = $1
        rest = substr($0, length(macro) + 2)
        text = ""; n = 0
        while (rest ~ /^"/) {
            end = index(substr(rest, 2), "\"")
            word = substr(rest, 2, end - 1)
            rest = substr(rest, end + 2)
            sub(/^ /, "", rest)
            if (macro == ".BI" && n % 2 == 1) word = "..."
            else if (macro == ".BR" && n % 2 == 1) break
            text = text word
            n++
            if (rest !~ /^"/ && macro == ".BI" && rest != "") {
                end = index(rest, " "); if (end == 0) end = length(rest) + 1
                word = substr(rest, 1, end - 1); rest = substr(rest, end + 1)
                text = text (n % 2 == 1 ? "..." : word); n++
            }
        }
        if (text ~ / /) print text
    }' man/mbpeek.1.in)
while IFS= read -r quote; do
    [ -n "$quote" ] || continue
    pattern=$(printf '%s' "$quote" | sed -e 's/[][\\.^$*+?(){}|]/\\&/g' -e 's/\\\.\\\.\\\./.*/g')
    if ! grep -qF -- "$quote" <<<"$quotes" && ! grep -qE -- "$pattern" <<<"$quotes"; then
        # Where a README quote has "..." in its place, the page's filled
        # text is within it too.
        found=0
        while IFS= read -r readme_quote; do
            # One with words besides "...": `...` alone says what it means.
            [[ $readme_quote == *...* && ${readme_quote//.../} == *[a-zA-Z]* ]] || continue
            readme_pattern=$(printf '%s' "$readme_quote" |
                sed -e 's/[][\\.^$*+?(){}|]/\\&/g' -e 's/\\\.\\\.\\\./.*/g')
            if grep -qxE -- "$readme_pattern" <<<"$quote"; then found=1; break; fi
        done <<<"$quotes"
        if [ "$found" = 0 ]; then
            echo "the manual page quotes \"$quote\"; the README quotes it nowhere alike" >&2
            missing=1
        fi
    fi
done <<<"$page_quotes"
[ "$missing" = 0 ] || exit 1
echo "every run's message the manual page quotes outside DIAGNOSTICS is quoted alike in the README ($(grep -c . <<<"$page_quotes"))"

# The hints' table: one entry a line, {Hint::kName, "text"}, what varies as
# a printf conversion, each said after "mbpeek: ".
hints=$(sed -n 's/^ *{Hint::k[A-Za-z0-9]*, "\(.*\)"},$/mbpeek: \1/p' hints/what_to_check.cpp |
    sed -e 's/%ll[a-z]/.../g' -e 's/%l[a-z]/.../g' -e 's/%[a-z]/.../g' -e 's/\\"/"/g')
[ -n "$hints" ] || { echo "no hints found in hints/what_to_check.cpp" >&2; exit 1; }
while IFS= read -r hint; do
    if ! grep -qxF -- "$hint" <<<"$messages"; then
        echo "hints/what_to_check.cpp says \"$hint\"; DIAGNOSTICS lists it nowhere alike" >&2
        missing=1
    fi
done <<<"$hints"
[ "$missing" = 0 ] || exit 1
echo "every hint of hints/what_to_check.cpp is listed alike under DIAGNOSTICS ($(wc -l <<<"$hints"))"
