#!/usr/bin/env bash
# What Tab offers after each word of: mbpeek port address [baud]
set -uo pipefail
source "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/ttyFAKE0" "$work/ttyFAKE1" "$work/other"

failures=0
# expect "WORDS TYPED SO FAR" "EXPECTED OFFERS" (the last word is the one completed)
expect() {
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _mbpeek
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    if [ "$got" != "$2" ]; then
        echo "'$1': offered '$got', expected '$2'" >&2
        failures=$((failures + 1))
    fi
}

expect "mbpeek $work/tty" "$work/ttyFAKE0 $work/ttyFAKE1"
expect "mbpeek /nonexistent/" ""
expect "mbpeek $work/ttyFAKE0 " ""
expect "mbpeek $work/ttyFAKE0 1F" ""
expect "mbpeek $work/ttyFAKE0 1FF " "115200 19200 38400 57600 9600"
expect "mbpeek $work/ttyFAKE0 1FF 1" "115200 19200"
expect "mbpeek $work/ttyFAKE0 1FF 19200 " ""
if [ -e /dev/ttyS0 ]; then
    expect "mbpeek /dev/ttyS" "$(printf '%s\n' /dev/ttyS* | sort | xargs)"
fi
[ "$failures" -eq 0 ] && echo "completion offers what it should"
exit "$failures"
