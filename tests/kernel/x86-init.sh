#!/bin/busybox sh
# /init of the kernel-driver part's x86-64 guest (x86.sh): loads the USB
# serial drivers, then runs mbpeek through each real serial
# driver against the slave the host put behind it, and writes one line per
# case to the console, then powers off. The host checks the lines, and
# what the emulated chips were programmed with.
. /guest-cases.sh
while read -r module; do insmod "/lib/modules/$module" || echo "INIT insmod $module failed"; done \
    </lib/modules/order

# The adapter shows up once the USB stack has found it.
waited=0
while [ ! -e /dev/ttyUSB0 ] && [ "$waited" -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
echo "INIT ready: $(ls /dev/ttyS1 /dev/ttyUSB0 2>&1 | xargs)"

for line in /dev/ttyS1 /dev/ttyUSB0; do
    # The slave leaves the first three requests unanswered.
    run "$line" no-answer 1FF
    interrupt "$line" sigint INT
    interrupt "$line" sigterm TERM
    run "$line" read 1FF
    run "$line" read-9600 1FF 9600
    run "$line" read-115200 1FF 115200
    run "$line" exception 201

    # Two at once: each reads the register, or is refused; never a value
    # that is not the register's.
    before=$(stty -g -F "$line")
    mbpeek "$line" 1FF >/tmp/first 2>&1 &
    mbpeek "$line" 1FF >/tmp/second 2>&1 &
    wait
    cat /tmp/first /tmp/second >/tmp/out
    reads=$(grep -c '^ADDRESS 0x01FE, REG 0x1234$' /tmp/out)
    results=$(grep -c '^ADDRESS' /tmp/out)
    refused=$(grep -c '^ERROR Connection failed: Device or resource busy$' /tmp/out)
    report "$line" two-at-once "reads=$reads,refused=$refused,results=$results" "$before" \
        "$(stty -g -F "$line")"

    # Carrier: the line no longer ignores it, and the emulated chip shows
    # none; opening must not wait for it.
    stty -F "$line" -clocal
    run "$line" no-carrier 1FF
    stty -F "$line" clocal
done

# The FT232's port by another path, a bind mount, while a live process
# holds it by a lock file under the name the kernel gives it.
touch /tmp/alias && mount -o bind /dev/ttyUSB0 /tmp/alias
sleep 60 &
holder=$!
printf '%10d\n' "$holder" >/var/lock/LCK..ttyUSB0
run /tmp/alias bind-mount 1FF
echo "INIT holder $holder"
kill "$holder"
rm -f /var/lock/LCK..ttyUSB0
umount /tmp/alias

# A port the 8250 driver registers with no UART behind it (the PC's third
# legacy port, which qemu leaves empty): the open itself fails.
run /dev/ttyS2 no-uart 1FF
echo "INIT done"
poweroff -f
