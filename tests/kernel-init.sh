#!/bin/busybox sh
# /init of the kernel-driver part's guest (scripts/test-kernel-drivers):
# loads the USB serial drivers, then runs mbpeek through each real serial
# driver against the slave the host put behind it, and writes one line per
# case to the console, then powers off. The host checks the lines, and
# what the emulated chips were programmed with.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /var/lock /tmp
while read -r module; do insmod "/lib/modules/$module" || echo "INIT insmod $module failed"; done \
    </lib/modules/order

# The adapter shows up once the USB stack has found it.
waited=0
while [ ! -e /dev/ttyUSB0 ] && [ "$waited" -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
echo "INIT ready: $(ls /dev/ttyS1 /dev/ttyUSB0 2>&1 | xargs)"

# run LINE CASE ARGS...: one run of mbpeek, bounded, with the line's
# settings read before and after it, and its time.
run() {
    line=$1 name=$2
    shift 2
    before=$(stty -g -F "$line")
    started=$(cut -d ' ' -f 1 /proc/uptime)
    timeout -s KILL 10 mbpeek "$line" "$@" >/tmp/out 2>&1
    status=$?
    seconds=$(echo "$(cut -d ' ' -f 1 /proc/uptime) $started" | awk '{ printf "%.2f", $1 - $2 }')
    after=$(stty -g -F "$line")
    report "$line" "$name" "$status seconds=$seconds" "$before" "$after"
}

# interrupt LINE CASE SIGNAL: a run against a silent slave, sent SIGNAL
# while it waits for the reply. The run is in the foreground, as from a
# terminal: a shell without job control starts a command in the
# background with SIGINT ignored.
interrupt() {
    line=$1 name=$2
    before=$(stty -g -F "$line")
    (sleep 0.4 && killall "-$3" mbpeek) &
    mbpeek "$line" 1FF >/tmp/out 2>&1
    status=$?
    wait
    after=$(stty -g -F "$line")
    report "$line" "$name" "$status" "$before" "$after"
}

# report LINE CASE STATUS BEFORE AFTER: the case's line, with the verdict
# the run printed (none, if it printed none) and its last line.
report() {
    settings=same
    [ "$4" = "$5" ] || settings="changed from $4 to $5"
    verdict=$(grep -x -e OK -e FAILED /tmp/out | tail -n 1)
    echo "CASE $1 $2 status=$3 settings=$settings verdict=${verdict:-none} last=$(tail -n 1 /tmp/out)"
    sed "s|^|OUT $1 $2: |" /tmp/out
}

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
echo "INIT done"
poweroff -f
