#!/usr/bin/env bash
# The kernel-driver part: proves mbpeek through the serial drivers users
# meet, which a pseudo-terminal cannot stand in for, each under Debian's
# own kernel booted by qemu:
#   x86.sh   the x86-64 kernel, with a 16550 UART and an FTDI USB adapter
#   pi.sh    the arm64 kernel as a Raspberry Pi 3, with its two UARTs,
#            when a static arm64 mbpeek is given (scripts/build-static)
# with what both share in common.sh, the guests' /init files (x86-init.sh,
# pi-init.sh) and their cases (guest-cases.sh), and the readers of qemu's
# trace (x86-trace.awk, pi-trace.awk). Everything is made under
# build-kernel-drivers/; nothing on this machine changes but the packages
# installed. Exits 77 on a machine that is not x86-64.
#   scripts/test-kernel-drivers [MBPEEK [STATIC_ARM64_MBPEEK]]   (default: build/mbpeek)
# The virtual slave is $VIRTUAL_SLAVE, build/virtual-slave unless set.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/functions.sh
source tests/kernel/common.sh
source tests/kernel/x86.sh
source tests/kernel/pi.sh

mbpeek=$(realpath "${1:-build/mbpeek}")
pi_mbpeek=
[ -z "${2:-}" ] || pi_mbpeek=$(realpath "$2")
needs_x86_64 "booting Debian's x86-64 kernel"
need_packages "${KERNEL_TEST_PACKAGES[@]}"
[ -x "$mbpeek" ] && [ -x "$VIRTUAL_SLAVE" ] ||
    { echo "test-kernel-drivers: build mbpeek and the virtual slave first" >&2; exit 1; }

work=$PWD/build-kernel-drivers
mkdir -p "$work"
start=$SECONDS
trap 'stop_slaves; [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true' EXIT

x86_rig "$mbpeek" "$work"
if [ -n "$pi_mbpeek" ]; then
    pi_rig "$pi_mbpeek" "$work"
else
    echo "The Raspberry Pi's UARTs are left out: no static arm64 mbpeek given"
fi

if [ "$failures" -ne 0 ]; then
    echo "test-kernel-drivers: $failures failed; the guests' cases are in $work/cases.log and" \
        "$work/pi/*.cases" >&2
    exit 1
fi
echo "kernel drivers: every check passed in $((SECONDS - start)) s"
