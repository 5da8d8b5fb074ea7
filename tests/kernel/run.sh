#!/usr/bin/env bash
# The kernel-driver part: proves mbpeek through the serial drivers users
# meet, which a pseudo-terminal cannot stand in for, each under Debian's
# own kernel booted by qemu:
#   x86.sh   the x86-64 kernel, with a 16550 UART and an FTDI USB adapter
#   pi.sh    the arm64 kernel as a Raspberry Pi 3, with its two UARTs,
#            when a static arm64 mbpeek is given (scripts/build-static)
# with what both share in common.sh, the guests' /init files (x86-init.sh,
# pi-init.sh) and their cases (guest-cases.sh), and the readers of qemu's
# trace (x86-trace.awk, pi-trace.awk). The guests run side by side, each
# on a core of its own where there are enough. Everything is made under
# build-kernel-drivers/; nothing on this machine changes but the packages
# installed. Exits 77 on a machine that is not x86-64.
#   tests/kernel/run.sh [MBPEEK [STATIC_ARM64_MBPEEK]]   (default: build/mbpeek)
#   tests/kernel/run.sh --fetch [--pi]   only fetches the kernels (and the
#                                        Pi's) ahead, as scripts/test does
#                                        at its start
# The virtual slave is $VIRTUAL_SLAVE, build/virtual-slave unless set.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/functions.sh
source tests/kernel/common.sh
source tests/kernel/x86.sh
source tests/kernel/pi.sh

work=$PWD/build-kernel-drivers
needs_x86_64 "booting Debian's x86-64 kernel"
if [ "${1:-}" = --fetch ]; then
    mkdir -p "$work"
    fetch_debian_kernel amd64 "$work/kernel"
    [ "${2:-}" != --pi ] || fetch_debian_kernel arm64 "$work/pi" busybox-static:arm64
    exit
fi

mbpeek=$(realpath "${1:-build/mbpeek}")
pi_mbpeek=
[ -z "${2:-}" ] || pi_mbpeek=$(realpath "$2")
need_packages "${KERNEL_TEST_PACKAGES[@]}"
[ -x "$mbpeek" ] && [ -x "$VIRTUAL_SLAVE" ] ||
    { echo "kernel drivers: build mbpeek and the virtual slave first" >&2; exit 1; }

mkdir -p "$work"
start=$SECONDS

# rig NAME FUNCTION ARGS...: runs a rig apart, its output in
# $work/NAME.log; its status is how many checks failed (1 at least when it
# could not finish).
rig() {
    local name=$1
    shift
    (
        trap 'stop_slaves; [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true' EXIT
        "$@"
        exit "$((failures > 0))"
    ) >"$work/$name.log" 2>&1
}
rig x86 x86_rig "$mbpeek" "$work" &
rigs=("x86:$!")
if [ -n "$pi_mbpeek" ]; then
    rig pi pi_rig "$pi_mbpeek" "$work" &
    rigs+=("pi:$!")
else
    echo "The Raspberry Pi's UARTs are left out: no static arm64 mbpeek given"
fi
failed=()
for entry in "${rigs[@]}"; do
    wait "${entry#*:}" || failed+=("${entry%%:*}")
done
for entry in "${rigs[@]}"; do cat "$work/${entry%%:*}.log"; done

if [ ${#failed[@]} -ne 0 ]; then
    echo "kernel drivers: the ${failed[*]} rig failed; the guests' cases are in $work/cases.log and" \
        "$work/pi/*.cases" >&2
    exit 1
fi
echo "kernel drivers: every check passed in $((SECONDS - start)) s"
