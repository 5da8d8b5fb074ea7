#!/usr/bin/env bash
# What Tab offers after each word of: mbpeek port address [baud]
#   completion.sh COMPLETION MBPEEK
set -uo pipefail
source "$1"
# The baud rates are the ones the command itself accepts.
bauds=$("$2" port 1 0 | sed -n 's/^Supported bauds: //p' | tr -d , | xargs -n 1 | sort | xargs)
[ -n "$bauds" ] || { echo "$2 names no supported baud" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/ttyFAKE0" "$work/ttyFAKE1" "$work/other"
# A Raspberry Pi's devices, with a USB adapter plugged in.
_mbpeek_dev=$work/dev
mkdir -p "$_mbpeek_dev/serial/by-id"
touch "$_mbpeek_dev"/{ttyS0,ttyAMA0,ttyAMA1,ttySC0,ttyUSB0,serial0,serial1}
touch "$_mbpeek_dev/serial/by-id/usb-FTDI_FT232R_A10K-if00-port0"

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
expect "mbpeek $work/ttyFAKE0 1FF " "$bauds"
expect "mbpeek $work/ttyFAKE0 1FF 1" "115200 19200"
expect "mbpeek $work/ttyFAKE0 1FF 19200 " ""
d=$_mbpeek_dev
expect "mbpeek $d/ttyS" "$d/ttyS0 $d/ttySC0"
expect "mbpeek $d/ttyA" "$d/ttyAMA0 $d/ttyAMA1"
expect "mbpeek $d/ttySC" "$d/ttySC0"
expect "mbpeek $d/serial" "$d/serial/by-id/usb-FTDI_FT232R_A10K-if00-port0 $d/serial0 $d/serial1"
expect "mbpeek $d/" "$(printf '%s\n' "$d"/{serial/by-id/usb-FTDI_FT232R_A10K-if00-port0,serial0,serial1,ttyAMA0,ttyAMA1,ttyS0,ttySC0,ttyUSB0} | sort | xargs)"
[ "$failures" -eq 0 ] && echo "completion offers what it should"
exit "$failures"
