# shellcheck shell=bash
# The kernel-driver part's x86-64 rig, sourced by run.sh: Debian's kernel
# booted under qemu-system-x86_64 (software emulation; no KVM needed) runs
# mbpeek on a 16550 UART (the 8250 driver, /dev/ttyS1) and on an FTDI
# FT232 USB adapter (ftdi_sio, /dev/ttyUSB0), each line backed on this
# machine by a virtual slave's terminal. The guest (x86-init.sh) runs the
# cases and reports them on its console; from qemu's trace (x86-trace.awk),
# what the emulated chips were programmed with when each request reached
# the slave must be the run's baud rate, no parity, 8 data bits and 2 stop
# bits.

# x86_rig MBPEEK WORK: boots the guest with MBPEEK, under WORK, and checks
# its cases.
x86_rig() {
    local mbpeek=$1 work=$2 start=$SECONDS
    local kernel=$work/kernel vmlinuz modules folder
    fetch_debian_kernel amd64 "$kernel"
    vmlinuz=$(echo "$kernel"/root/boot/vmlinuz-*)
    # Debian 13's package, with a merged /usr, keeps the modules under usr/.
    modules=
    for folder in "$kernel"/root/lib/modules/* "$kernel"/root/usr/lib/modules/*; do
        [ ! -d "$folder/kernel" ] || modules=$folder
    done
    [ -n "$modules" ] ||
        { echo "kernel drivers: no modules in $(basename "$vmlinuz")'s package" >&2; exit 1; }

    # The guest: busybox, mbpeek with the libraries it loads, the drivers
    # for the xHCI controller and the FTDI adapter, and the cases as /init.
    local root=$work/initramfs library file
    rm -rf "$root"
    mkdir -p "$root/lib/modules" "$work/modules"
    for library in $(ldd "$mbpeek" | grep -o '/[^ ]*'); do
        mkdir -p "$root/$(dirname "$library")"
        cp -L "$library" "$root/$library"
    done
    declare -A listed=()
    load_order "$modules" "$work" xhci_pci ftdi_sio | while read -r file; do
        cp "$file" "$root/lib/modules/"
        basename "$file" >>"$root/lib/modules/order"
    done
    pack_initramfs "$root" tests/kernel/x86-init.sh /bin/busybox "$mbpeek"

    # One slave behind each line: it leaves the first three requests
    # unanswered (no answer, SIGINT, SIGTERM), then holds 0x1234 in
    # register 0x1FE and nothing past 0x1FF.
    local ports=() line port
    for line in uart ftdi; do
        rm -f "$work/$line.times"
        start_slave port --size 200 --set 1FE=1234 --fault silent --fault-count 3 \
            --record-times "$work/$line.times"
        ports+=("$port")
    done

    echo "Booting $(basename "$vmlinuz") under qemu-system-x86_64"
    rm -f "$work/console.log" "$work/trace.log"
    timeout 240 qemu-system-x86_64 -machine pc -cpu max -m 256 -nodefaults -no-user-config \
        -display none -no-reboot -kernel "$vmlinuz" -initrd "$root.cpio" \
        -append "console=ttyS0 panic=-1 quiet" \
        -chardev file,id=console,path="$work/console.log" -serial chardev:console \
        -chardev serial,id=uart,path="${ports[0]}" -device isa-serial,chardev=uart \
        -device qemu-xhci -chardev serial,id=ftdi,path="${ports[1]}" -device usb-serial,chardev=ftdi \
        -trace serial_update_parameters -trace 'usb_serial_set_*' -msg timestamp=on \
        -D "$work/trace.log" &
    qemu_pid=$!
    local qemu_status=0
    wait "$qemu_pid" || qemu_status=$?
    qemu_pid=
    if ! grep -q "^INIT done" "$work/console.log"; then
        echo "kernel drivers: the guest did not finish (qemu: $qemu_status); its console:" >&2
        tail -n 40 "$work/console.log" >&2
        exit 1
    fi
    echo "  guest done in $((SECONDS - start)) s"
    # The console ends its lines in CR LF.
    local cases=$work/cases.log case
    tr -d '\r' <"$work/console.log" >"$cases"

    local interrupted="settings=same verdict=none "
    for line in /dev/ttyS1 /dev/ttyUSB0; do
        # FAILING LINES: no answer ends after about one second.
        expect_case "$cases" "$line" no-answer \
            "^status=255 seconds=(0|1)\.[0-9]+ settings=same verdict=FAILED "
        expect_case "$cases" "$line" sigint "^status=130 $interrupted"
        expect_case "$cases" "$line" sigterm "^status=143 $interrupted"
        for case in read read-9600 read-115200; do expect_case "$cases" "$line" "$case" "$read_ok"; done
        expect_case "$cases" "$line" exception "^status=255 seconds=[0-9.]+ settings=same verdict=FAILED "
        check "$line exception: ERROR Illegal data address" \
            grep -q "^OUT $line exception: ERROR Illegal data address$" "$cases"
        expect_case "$cases" "$line" two-at-once \
            "^status=(reads=2,refused=0,results=2|reads=1,refused=1,results=1) settings=same"
        # The emulated chips report carrier whatever the line behind them,
        # so this proves that a run with CLOCAL off does not wait, not DCD
        # low.
        expect_case "$cases" "$line" no-carrier "^status=(0|255) seconds=[0-9.]+ settings=same"
    done
    # The bind mount reaches a device the kernel names ttyUSB0: its lock
    # file is found, and nothing is sent.
    expect_case "$cases" /tmp/alias bind-mount "^status=255 seconds=[0-9.]+ settings=same verdict=none "
    local holder
    holder=$(sed -n 's/^INIT holder //p' "$cases")
    check "/tmp/alias bind-mount: refused, naming the lock file of ttyUSB0" \
        grep -qx "OUT /tmp/alias bind-mount: mbpeek: /tmp/alias is locked by sleep (pid $holder) in /var/lock/LCK..ttyUSB0: quit it, then run again" \
        "$cases"
    expect_case "$cases" /dev/ttyS2 no-uart "^status=255 seconds=[0-9.]+ settings=same verdict=none "
    check "/dev/ttyS2 no-uart: ERROR Connection failed: Input/output error" \
        grep -qx "OUT /dev/ttyS2 no-uart: ERROR Connection failed: Input/output error" "$cases"
    # Then the serial ports there are: those with a driver and a chip
    # behind them, the console's and the FT232 among them (this guest has
    # no udev, so no /dev/serial/by-id names), and no ttyS port without a
    # UART.
    check "/dev/ttyS2 no-uart: the serial ports there are follow" \
        grep -qx "OUT /dev/ttyS2 no-uart: mbpeek: /dev/ttyS2 is no serial port; the serial ports here are:" \
        "$cases"
    for listed in /dev/ttyS0 /dev/ttyS1 /dev/ttyUSB0; do
        check "/dev/ttyS2 no-uart: $listed is listed" \
            grep -qx "OUT /dev/ttyS2 no-uart: mbpeek:   $listed" "$cases"
    done
    for unlisted in /dev/ttyS2 /dev/ttyS3; do
        check "/dev/ttyS2 no-uart: $unlisted, with no UART, is not listed" \
            not grep -qx "OUT /dev/ttyS2 no-uart: mbpeek:   $unlisted" "$cases"
    done
    for line in uart:/dev/ttyS1 ftdi:/dev/ttyUSB0; do
        awk -v line="${line#*:}" -f tests/kernel/x86-trace.awk "$work/trace.log" \
            "$work/${line%%:*}.times" "$cases" || failures=$((failures + 1))
    done
}

# module_path MODULES WORK NAME: the module's file from the folder MODULES,
# uncompressed (Debian 13's are xz'd) under WORK/modules.
module_path() {
    local found plain
    found=$(find "$1/kernel" -name "$(tr _- '??' <<<"$3").ko*" | head -n 1)
    [ -n "$found" ] || return 0
    plain=$2/modules/$(basename "${found%.ko*}").ko
    case $found in
    *.ko.xz) xz -dc "$found" >"$plain" ;;
    *.ko) cp "$found" "$plain" ;;
    *) echo "kernel drivers: cannot unpack $found" >&2; return 1 ;;
    esac
    echo "$plain"
}

# module_deps WORK FILE: the modules FILE needs. (objcopy seeks in what it
# writes: a pipe will not do.)
module_deps() {
    objcopy -O binary -j .modinfo "$2" "$1/modinfo"
    tr '\0' '\n' <"$1/modinfo" | sed -n 's/^depends=//p' | tr , ' '
}

# load_order MODULES WORK NAME...: the modules' files, each after the ones
# it needs, each once (as listed, the caller's associative array).
load_order() {
    local modules=$1 work=$2 name file dep
    shift 2
    for name in "$@"; do
        file=$(module_path "$modules" "$work" "$name")
        [ -n "$file" ] || { echo "kernel drivers: no module $name" >&2; exit 1; }
        [ -z "${listed[$file]:-}" ] || continue
        listed[$file]=1
        for dep in $(module_deps "$work" "$file"); do load_order "$modules" "$work" "$dep"; done
        echo "$file"
    done
}
