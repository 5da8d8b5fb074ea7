# shellcheck shell=bash
# What the kernel-driver part's two rigs (x86.sh, pi.sh) share; sourced
# by run.sh after scripts/functions.sh, at the top of the repository.

# fetch_debian_kernel ARCH DIR [PACKAGE...]: Debian's kernel for ARCH (the
# one linux-image-ARCH leads to), and the packages named, unpacked into
# DIR/root once: unpacked rather than installed, which would bring udev,
# initramfs-tools and a host initrd. Fails, showing apt-get's messages,
# when a package cannot be had.
fetch_debian_kernel() {
    local arch=$1 dir=$2 package
    shift 2
    [ ! -f "$dir/done" ] || return 0
    rm -rf "$dir"
    mkdir -p "$dir/deb"
    package=$(apt-cache depends "linux-image-$arch:$arch" |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
    [ -n "$package" ] || { echo "kernel drivers: no linux-image-$arch to be had" >&2; return 1; }
    echo "Fetching $package:$arch $*"
    (cd "$dir/deb" && apt-get download -q "$package:$arch" "$@") >"$dir/download.log" 2>&1 || {
        cat "$dir/download.log" >&2
        echo "kernel drivers: could not fetch $package:$arch $*" >&2
        return 1
    }
    local deb
    for deb in "$dir"/deb/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
    rm -rf "$dir/deb"
    touch "$dir/done"
}

# pack_initramfs ROOT INIT BUSYBOX MBPEEK: the guest, ROOT.cpio, from the
# folder ROOT (which holds what else this guest needs, or nothing) with
# BUSYBOX, MBPEEK, the file INIT as /init and the cases it sources.
pack_initramfs() {
    local root=$1
    mkdir -p "$root"/{bin,dev,proc,sys,tmp}
    cp "$2" "$root/init"
    cp tests/kernel/guest-cases.sh "$root/guest-cases.sh"
    cp "$3" "$root/bin/busybox"
    cp "$4" "$root/bin/mbpeek"
    (cd "$root" && find . | cpio -o -H newc --quiet) >"$root.cpio"
}

# expect_case CASES LINE CASE PATTERN: checks that the guest's report of
# the case, in the file CASES, matches PATTERN (an extended regular
# expression, after "CASE LINE CASE ").
expect_case() {
    local got
    got=$(grep -m 1 "^CASE $2 $3 " "$1" || true)
    got=${got#"CASE $2 $3 "}
    check "$2 $3: ${got:-no such case}" matches "$got" "$4"
}
matches() { [[ $1 =~ $2 ]] || { echo "expected $2"; return 1; }; }
# not COMMAND...: succeeds where COMMAND fails, for check.
not() { ! "$@"; }

# lacks PATTERN FILE: no line of FILE matches PATTERN; prints those that do.
lacks() { ! grep -e "$1" "$2"; }

# What a successful read reports.
read_ok="^status=0 seconds=[0-9.]+ settings=same verdict=OK last=ADDRESS 0x01FE, REG 0x1234$"

# The qemu running now, ended with the part (run.sh's trap).
qemu_pid=
