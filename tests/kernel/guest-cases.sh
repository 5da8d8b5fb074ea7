# What a guest of the kernel-driver part shares (x86-init.sh, pi-init.sh),
# sourced first by its /init: the system set up, and the cases, each of
# which writes a CASE line with its outcome and an OUT line for each line
# of its output.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /var/lock /tmp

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
