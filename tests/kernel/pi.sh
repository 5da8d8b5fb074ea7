# shellcheck shell=bash
# The kernel-driver part's Raspberry Pi 3 rig, sourced by run.sh. The Pi 3
# has two UARTs: a PL011, which keeps every setting, and the mini UART,
# which has no parity and no second stop bit. Debian's arm64 kernel boots
# as a Pi 3 (-M raspi3b) with the Pi 3's device tree from its package, the
# Bluetooth node removed so that the PL011 is /dev/ttyAMA0, the mini UART
# /dev/ttyS1; one boot for each UART, the other carrying the console. The
# guest (pi-init.sh) runs a static arm64 mbpeek; from qemu's trace
# (pi-trace.awk), what each UART was programmed with when each request
# reached the slave. qemu 7.2's mini UART sends its divisor's low byte out
# as a data byte on each change of speed, and may hang at 19200: its runs
# are at 115200 and 38400, and the slave drops that noise (--drop-noise).

# pi_rig MBPEEK WORK: boots the Pi twice with MBPEEK, under WORK/pi, and
# checks its cases.
pi_rig() {
    local mbpeek=$1 pi=$2/pi start=$SECONDS
    need_architectures arm64
    need_packages "${PI_PACKAGES[@]}"
    fetch_debian_kernel arm64 "$pi" busybox-static:arm64
    local kernel
    kernel=$(echo "$pi"/root/boot/vmlinuz-*)
    cp "$(find "$pi/root" -name bcm2837-rpi-3-b.dtb | head -n 1)" "$pi/rpi3.dtb"
    fdtput -r "$pi/rpi3.dtb" /soc/serial@7e201000/bluetooth
    rm -rf "$pi/initramfs"
    mkdir -p "$pi/initramfs"
    # Debian 13's package has busybox under usr/ (merged /usr).
    pack_initramfs "$pi/initramfs" tests/kernel/pi-init.sh \
        "$(ls "$pi"/root/bin/busybox "$pi"/root/usr/bin/busybox 2>/dev/null | head -n 1)" "$mbpeek"

    # The two boots side by side, each with its slave and its files.
    echo "Booting $(basename "$kernel") under qemu-system-aarch64 as a Raspberry Pi 3, twice:" \
        "the PL011, and the mini UART"
    rm -f "$pi"/pl011.* "$pi"/mini.*
    local pl011 mini
    (
        trap 'stop_slaves; [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true' EXIT
        start_slave port --set 1FE=1234 --record "$pi/pl011.bin" --record-times "$pi/pl011.times"
        # The cases' lines come back on the PL011 itself, once its runs are over.
        boot_pi "$pi" "$kernel" "$pi/pl011.bin" \
            "console=ttyS1 mbpeek.line=/dev/ttyAMA0 mbpeek.bauds=19200,9600,115200 mbpeek.report=/dev/ttyAMA0" \
            "serial,id=pl011,path=$port" "file,id=mini,path=$pi/pl011.console" \
            -trace pl011_write -trace pl011_baudrate_change -D "$pi/pl011.trace"
        tr -d '\r' <"$pi/pl011.bin" | grep -a -e '^CASE ' -e '^OUT ' >"$pi/pl011.cases" || true
    ) &
    pl011=$!
    (
        trap 'stop_slaves; [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true' EXIT
        start_slave port --set 1FE=1234 --drop-noise --record-times "$pi/mini.times"
        boot_pi "$pi" "$kernel" "$pi/mini.console" \
            "console=ttyAMA0 mbpeek.line=/dev/ttyS1 mbpeek.bauds=115200,38400 mbpeek.report=/dev/console" \
            "file,id=pl011,path=$pi/mini.console" "serial,id=mini,path=$port" \
            -trace memory_region_ops_write -D "$pi/mini.trace"
        tr -d '\r' <"$pi/mini.console" >"$pi/mini.cases"
    ) &
    mini=$!
    local boots=0
    wait "$pl011" || boots=$?
    wait "$mini" || boots=$?
    [ "$boots" -eq 0 ] || exit 1
    echo "  the Pi's two boots done in $((SECONDS - start)) s"

    local baud cases=$pi/pl011.cases
    for baud in 19200 9600 115200; do expect_case "$cases" /dev/ttyAMA0 "pi-read-$baud" "$read_ok"; done
    check "/dev/ttyAMA0: mbpeek does not say that the PL011 runs other than 8N2" \
        lacks "^OUT /dev/ttyAMA0 .*: mbpeek: .* runs " "$cases"
    cases=$pi/mini.cases
    for baud in 115200 38400; do
        expect_case "$cases" /dev/ttyS1 "pi-read-$baud" "$read_ok"
        check "/dev/ttyS1 pi-read-$baud: mbpeek says the line runs 8N1" grep -q \
            "^OUT /dev/ttyS1 pi-read-$baud: mbpeek: /dev/ttyS1 runs 8N1: its driver takes no second stop bit$" \
            "$cases"
    done
    awk -v line=/dev/ttyAMA0 -f tests/kernel/pi-trace.awk "$pi/pl011.trace" "$pi/pl011.times" \
        "$pi/pl011.cases" || failures=$((failures + 1))
    awk -v line=/dev/ttyS1 -f tests/kernel/pi-trace.awk "$pi/mini.trace" "$pi/mini.times" \
        "$pi/mini.cases" || failures=$((failures + 1))
}

# boot_pi PI KERNEL REPORT SETTINGS SERIAL0 SERIAL1 QEMU_OPTION...: boots
# the Pi (its files in the folder PI) with mbpeek.SETTINGS on its command
# line and the two UARTs on the chardevs SERIAL0 (the PL011) and SERIAL1
# (the mini UART), until INIT done shows in the file REPORT (90 s at
# most); qemu then ends.
boot_pi() {
    local pi=$1 kernel=$2 report=$3 settings=$4 serial0=$5 serial1=$6 waited=0
    shift 6
    qemu-system-aarch64 -M raspi3b -kernel "$kernel" -dtb "$pi/rpi3.dtb" \
        -initrd "$pi/initramfs.cpio" -append "panic=-1 quiet $settings" -display none \
        -no-reboot -chardev "$serial0" -serial chardev:pl011 -chardev "$serial1" \
        -serial chardev:mini -msg timestamp=on "$@" 2>>"$report.qemu.log" &
    qemu_pid=$!
    while ! grep -aq "INIT done" "$report" 2>/dev/null && [ "$waited" -lt 900 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
    grep -aq "INIT done" "$report" || { echo "kernel drivers: the Pi guest did not finish" >&2; exit 1; }
}
