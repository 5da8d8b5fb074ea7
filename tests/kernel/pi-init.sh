#!/bin/busybox sh
# /init of the kernel-driver part's Raspberry Pi guest (pi.sh): runs
# mbpeek through one of the Pi 3's UARTs, mbpeek.line= on the kernel's
# command line (/dev/ttyAMA0, the
# PL011; /dev/ttyS1, the mini UART), once at each of mbpeek.bauds=, against
# the slave the host put behind it, and writes the cases' lines, then INIT
# done, to mbpeek.report=: the console, or the tested line itself once the
# runs are over, where the host's slave records them.
. /guest-cases.sh

setting() { tr ' ' '\n' </proc/cmdline | sed -n "s/^mbpeek\.$1=//p"; }
line=$(setting line)
report_to=$(setting report)

for baud in $(setting bauds | tr , ' '); do
    run "$line" "pi-read-$baud" 1FF "$baud"
done >/tmp/report 2>&1
{ echo; cat /tmp/report; echo "INIT done"; } >"$report_to"
# A Pi powers off only to halt: the host ends qemu once it reads INIT done.
sleep 60
