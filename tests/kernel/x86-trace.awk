# The line settings the emulated chip had when each request reached the
# slave, against the run's: its baud rate (within 3%, the FT232's divisor
# being coarse), no parity, 8 data bits, 2 stop bits. Run by x86.sh
# as
#   awk -v line=/dev/ttyS1 -f x86-trace.awk trace.log REQUEST_TIMES console.log
# trace.log: qemu's trace with times, of serial_update_parameters (the
# 16550) or usb_serial_set_data and usb_serial_set_baud (the FT232);
# REQUEST_TIMES: the slave's --record-times; console.log: the guest's
# cases, whose requests ("[01][03]" in a run's output) come in order.
function time_of(text) { sub(/:.*/, "", text); sub(/.*@/, "", text); return text + 0 }
function keep(t) { events++; at[events] = t; baud[events] = b; parity[events] = p; data[events] = d; stop[events] = s }
function rate_of(name) { return name ~ /-9600$/ ? 9600 : name ~ /-115200$/ ? 115200 : 19200 }

FILENAME == ARGV[1] && /serial_update_parameters/ && line ~ /ttyS/ {
    match($0, /baudrate=[0-9]+/); b = substr($0, RSTART + 9, RLENGTH - 9)
    match($0, /parity='.'/); p = substr($0, RSTART + 8, 1)
    match($0, /data=[0-9]+/); d = substr($0, RSTART + 5, RLENGTH - 5)
    match($0, /stop=[0-9]+/); s = substr($0, RSTART + 5, RLENGTH - 5)
    keep(time_of($1))
}
FILENAME == ARGV[1] && /usb_serial_set_data/ && line ~ /ttyUSB/ {
    match($0, /parity ./); p = substr($0, RSTART + 7, 1)
    match($0, /data bits [0-9]+/); d = substr($0, RSTART + 10, RLENGTH - 10)
    match($0, /stop bits [0-9]+/); s = substr($0, RSTART + 10, RLENGTH - 10)
    keep(time_of($1))
}
FILENAME == ARGV[1] && /usb_serial_set_baud/ && line ~ /ttyUSB/ {
    match($0, /baud rate [0-9]+/); b = substr($0, RSTART + 10, RLENGTH - 10)
    keep(time_of($1))
}
FILENAME == ARGV[2] { for (i = 2; i <= NF; i++) { bytes++; byte_at[bytes] = $1 + 0 } }
FILENAME == ARGV[3] && $1 == "OUT" && $2 == line && /\[01\]\[03\]/ {
    name = $3; sub(/:$/, "", name)
    runs++; run_name[runs] = name; run_rate[runs] = rate_of(name)
}
END {
    requests = int(bytes / 8)
    if (requests != runs || bytes % 8 != 0) {
        printf "%s: %d bytes reached the slave, %d runs sent a request\n", line, bytes, runs
        exit 1
    }
    failed = 0
    for (r = 1; r <= runs; r++) {
        t = byte_at[8 * (r - 1) + 1]
        e = 0
        for (i = 1; i <= events; i++) if (at[i] <= t) e = i
        ratio = baud[e] / run_rate[r]
        ok = e > 0 && ratio > 0.97 && ratio < 1.03 && parity[e] == "N" && data[e] == 8 && stop[e] == 2
        printf "%s %s: %s baud %s, parity %s, %s data bits, %s stop bits when the request left\n",
            ok ? "ok" : "WRONG", line, run_name[r], baud[e], parity[e], data[e], stop[e]
        if (!ok) failed = 1
    }
    exit failed
}
