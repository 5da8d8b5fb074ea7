# What a Raspberry Pi 3's UART had been programmed with when each request
# reached the slave, from qemu's trace. Run by pi.sh as
#   awk -v line=/dev/ttyAMA0 -f pi-trace.awk trace.log REQUEST_TIMES cases.log
# trace.log: qemu's trace with times: pl011_write and
# pl011_baudrate_change for the PL011 (/dev/ttyAMA0), whose LCR_H must say
# 8 data bits, no parity and 2 stop bits and whose divisor the run's baud
# rate (within 3%); memory_region_ops_write for the mini UART (/dev/ttyS1),
# whose line control register the driver can only set to 8 data bits: the
# chip has no parity and no second stop bit, as mbpeek's line about it
# says. REQUEST_TIMES: the slave's --record-times, where each request
# (01 03 01 FE ...) is found among what else reached the line;
# cases.log: the guest's cases, whose requests come in order.
function time_of(text) { sub(/:.*/, "", text); sub(/.*@/, "", text); return text + 0 }
function keep(t) { events++; at[events] = t; lcr[events] = control; baud[events] = rate }
function rate_of(name) { sub(/.*-/, "", name); return name + 0 }
function hex(text,    n, i) {
    n = 0
    for (i = 1; i <= length(text); i++) n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
    return n
}
function bit(value, b) { return int(value / b) % 2 }

FILENAME == ARGV[1] && line == "/dev/ttyAMA0" && /pl011_write addr 0x0*2c / {
    match($0, /value 0x[0-9a-f]+/); control = hex(substr($0, RSTART + 8, RLENGTH - 8))
    keep(time_of($1))
}
FILENAME == ARGV[1] && line == "/dev/ttyAMA0" && /pl011_baudrate_change/ {
    match($0, /new baudrate [0-9]+/); rate = substr($0, RSTART + 13, RLENGTH - 13) + 0
    keep(time_of($1))
}
FILENAME == ARGV[1] && line == "/dev/ttyS1" && /bcm2835-aux/ && /addr 0x3f21504c / {
    match($0, /value 0x[0-9a-f]+/); control = hex(substr($0, RSTART + 8, RLENGTH - 8))
    keep(time_of($1))
}
FILENAME == ARGV[2] { for (i = 2; i <= NF; i++) { bytes++; byte[bytes] = $i; byte_at[bytes] = $1 + 0 } }
FILENAME == ARGV[3] && $1 == "OUT" && $2 == line && /\[01\]\[03\]/ {
    name = $3; sub(/:$/, "", name)
    runs++; run_name[runs] = name; run_rate[runs] = rate_of(name)
}
END {
    for (i = 1; i + 3 <= bytes; i++)
        if (byte[i] == "01" && byte[i + 1] == "03" && byte[i + 2] == "01" && byte[i + 3] == "FE")
            request_at[++requests] = byte_at[i]
    if (requests != runs) {
        printf "%s: %d requests reached the slave, %d runs sent one\n", line, requests, runs
        exit 1
    }
    failed = 0
    for (r = 1; r <= runs; r++) {
        e = 0
        for (i = 1; i <= events; i++) if (at[i] <= request_at[r]) e = i
        if (line == "/dev/ttyAMA0") {
            # LCR_H: WLEN 8 bits (0x60), stop bits 2 (STP2, 0x08), no parity
            # (PEN, 0x02, clear).
            data = bit(lcr[e], 64) && bit(lcr[e], 32) ? 8 : "not 8"
            stop = bit(lcr[e], 8) ? 2 : 1
            parity = bit(lcr[e], 2) ? (bit(lcr[e], 4) ? "E" : "O") : "N"
            ratio = baud[e] / run_rate[r]
            ok = e > 0 && data == 8 && stop == 2 && parity == "N" && ratio > 0.97 && ratio < 1.03
            printf "%s %s: %s LCR_H 0x%02x (parity %s, %s data bits, %s stop bits), baud %s when the request left\n",
                ok ? "ok" : "WRONG", line, run_name[r], lcr[e], parity, data, stop, baud[e]
        } else {
            eight = bit(lcr[e], 1) && bit(lcr[e], 2)
            ok = e > 0 && eight
            printf "%s %s: %s LCR 0x%02x (%s data bits; no parity and no second stop bit on this chip) when the request left\n",
                ok ? "ok" : "WRONG", line, run_name[r], lcr[e], eight ? 8 : 7
        }
        if (!ok) failed = 1
    }
    exit failed
}
