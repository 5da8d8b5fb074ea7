# shellcheck shell=bash
# Shell functions and package lists the scripts here share; nothing to run
# by itself. A script changes to the top of the repository, then sources
# it:
#   need_packages         installs what is missing (as root)
#   needs_x86_64          ends a part that needs an x86-64 machine elsewhere
#   configure_and_build   configures and builds a CMake build folder
#   check                 one assertion of a shell part, its failures counted
#   start_slave, stop_slaves   virtual slaves on pseudo-terminals
#   libmodbus_releases    the --libmodbus-releases option, checked
#   use_libmodbus         a libmodbus release built for a host, once
#   newest_libmodbus_release
#   mbpeek_version, source_date_epoch, pack_archive   for what is published

# What the plain build needs.
BUILD_PACKAGES=(g++ cmake make pkg-config libmodbus-dev)
# What scripts/test needs for its plain and sanitizer builds.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev valgrind dpkg-dev file clang-format clang-tidy
    cppcheck groff-base lintian devscripts strace e2fsprogs)
# What the kernel-driver part needs besides the plain build, and for the
# Raspberry Pi's guest.
KERNEL_TEST_PACKAGES=(qemu-system-x86 busybox-static binutils cpio xz-utils)
PI_PACKAGES=(qemu-system-arm device-tree-compiler)
# What building libmodbus from its source needs.
LIBMODBUS_SOURCE_PACKAGES=(autoconf automake libtool make)
# What each build for another machine needs (scripts/build-*), and what
# runs the Windows build here.
ARM_PACKAGES=(cmake make pkg-config dpkg-dev file qemu-user g++-aarch64-linux-gnu
    g++-arm-linux-gnueabihf libmodbus-dev:arm64 libmodbus-dev:armhf)
STATIC_PACKAGES=(g++ cmake make pkg-config file qemu-user groff-base binutils
    "${LIBMODBUS_SOURCE_PACKAGES[@]}" g++-aarch64-linux-gnu g++-arm-linux-gnueabihf
    g++-arm-linux-gnueabi)
WINDOWS_PACKAGES=(cmake make pkg-config g++-mingw-w64-x86-64 "${LIBMODBUS_SOURCE_PACKAGES[@]}"
    dpkg-dev groff-base zip)
WINE_PACKAGES=(wine wine64 unzip)
# What cutting a release needs besides the builds.
RELEASE_PACKAGES=(dpkg-dev file gzip tar unzip zip)

# How many tests of the end-to-end tables run at once. They mostly wait
# (on the library's time-outs, the reply window, the slave), so several
# to a core: measured on a 2-core machine, see TESTING.md.
TABLE_JOBS=$((4 * $(nproc 2>/dev/null || echo 2)))

# How many jobs a build runs at once.
JOBS=$(nproc 2>/dev/null || echo 2)

# Where the build folders of the cross, static and Windows builds go: the
# top of the repository, unless MBPEEK_BUILD_ROOT says otherwise (as for a
# second release run). build-libmodbus/ stays at the top, shared.
BUILD_ROOT=${MBPEEK_BUILD_ROOT:-$PWD}

# Installs the Debian/Ubuntu packages that are missing: through apt-get
# when running as root, otherwise by printing the one line to run.
need_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# need_architectures ARCH...: dpkg told of the foreign architectures that
# are missing (as root; otherwise ends the script, printing the lines to
# run), so that need_packages can install their packages (NAME:ARCH).
need_architectures() {
    local missing=() arch
    for arch in "$@"; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || missing+=("$arch")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Add the architectures first with:" >&2
        for arch in "${missing[@]}"; do echo "  sudo dpkg --add-architecture $arch" >&2; done
        exit 1
    fi
    for arch in "${missing[@]}"; do dpkg --add-architecture "$arch"; done
    # need_packages updates the lists when it finds packages missing, and
    # an architecture's packages are missing until then.
}

# needs_x86_64 WHAT: on a machine that is not x86-64 (a Raspberry Pi
# itself), ends the script with status 77, which scripts/test counts as a
# skipped part, saying that WHAT needs one.
needs_x86_64() {
    [ "$(uname -m)" = x86_64 ] && return 0
    echo "$(basename "$0"): SKIPPED: $1 needs an x86-64 machine" >&2
    exit 77
}

# configure_and_build BUILD_DIR [cmake options...]
configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" --parallel "$JOBS"
}

# check DESCRIPTION COMMAND...: runs COMMAND and prints "ok DESCRIPTION"
# when it succeeds; otherwise "FAILED DESCRIPTION", what COMMAND printed
# beneath it, indented, and one more in failures. Always returns 0: a
# part checks on, and ends by looking at failures.
failures=0
check() {
    local description=$1 out status=0
    shift
    out=$("$@" 2>&1) || status=$?
    if [ "$status" -eq 0 ]; then
        echo "ok $description"
    else
        echo "FAILED $description"
        [ -z "$out" ] || sed 's/^/    /' <<<"$out"
        failures=$((failures + 1))
    fi
}

# start_slave VAR [options...]: starts the virtual slave ($VIRTUAL_SLAVE,
# build/virtual-slave unless set) with the options, puts its terminal's
# path in VAR and its pid in SLAVE_PIDS. When it does not report its
# terminal within 5 seconds, says why and fails.
VIRTUAL_SLAVE=${VIRTUAL_SLAVE:-build/virtual-slave}
SLAVE_PIDS=()
start_slave() {
    local var=$1 fd status=0 why
    shift
    if [ ! -x "$VIRTUAL_SLAVE" ]; then
        echo "$(basename "$0"): no virtual slave: $VIRTUAL_SLAVE is not built" >&2
        return 1
    fi
    exec {fd}< <(exec "$VIRTUAL_SLAVE" "$@")
    SLAVE_PIDS+=("$!")
    read -r -t 5 -u "$fd" "$var" || status=$?
    [ "$status" -ne 0 ] || return 0
    why="it ended without naming its terminal (its message, if any, is above)"
    [ "$status" -le 128 ] || why="it named no terminal within 5 s"
    echo "$(basename "$0"): the virtual slave did not start: $VIRTUAL_SLAVE $*: $why" >&2
    return 1
}

stop_slaves() {
    [ ${#SLAVE_PIDS[@]} -eq 0 ] || kill "${SLAVE_PIDS[@]}" 2>/dev/null || true
}

# The libmodbus release sources kept with mbpeek, and their SHA-256.
LIBMODBUS_RELEASES=$PWD/third_party/libmodbus

# libmodbus_releases USAGE [--libmodbus-releases DIR]: the folder of
# libmodbus release tarballs a script builds from, printed: DIR, made
# absolute, or third_party/libmodbus when no option is given. Any other
# arguments, or a DIR that is missing or not a folder, print why and
# USAGE, and end the script with status 2 (as the status of the command
# substitution it runs in).
libmodbus_releases() {
    local usage=$1
    shift
    if [ $# -eq 0 ]; then
        echo "$LIBMODBUS_RELEASES"
    elif [ "$1" != --libmodbus-releases ] || [ $# -gt 2 ]; then
        printf '%s\n' "$usage" >&2
        exit 2
    elif [ $# -eq 1 ] || [ -z "$2" ]; then
        printf '%s: --libmodbus-releases needs a folder\n%s\n' "$(basename "$0")" "$usage" >&2
        exit 2
    elif [ ! -d "$2" ]; then
        printf '%s: %s: no such folder\n%s\n' "$(basename "$0")" "$2" "$usage" >&2
        exit 2
    else
        (cd "$2" && pwd)
    fi
}

# build_libmodbus SOURCE_DIR HOST PREFIX: builds the libmodbus source in
# SOURCE_DIR (a release tarball unpacked, its configure script made) for
# HOST, a GNU triplet ("" for this machine), in a copy of its own,
# PREFIX.build (libmodbus 3.0 builds only in its source folder), and
# installs it into PREFIX: static and shared for this machine, static
# alone for another. Its log is PREFIX.log, shown in part when the build
# fails.
build_libmodbus() {
    local source=$1 host=$2 prefix=$3 options=()
    [ -z "$host" ] || options=(--host="$host" --disable-shared)
    # libmodbus's Windows code hands setsockopt a pointer of another type,
    # which GCC 14 (Debian 13's mingw-w64) refuses unless told otherwise;
    # its configure sets CFLAGS itself, so the flag goes with CPPFLAGS.
    [[ $host != *mingw* ]] || options+=(CPPFLAGS="-Wno-error=incompatible-pointer-types")
    rm -rf "$prefix.build"
    cp -a "$source" "$prefix.build"
    (cd "$prefix.build" &&
        ./configure --prefix="$prefix" --enable-static --disable-tests \
            --without-documentation "${options[@]}" &&
        make -j"$JOBS" &&
        make install) >"$prefix.log" 2>&1 || {
        tail -n 30 "$prefix.log" >&2
        return 1
    }
}

# check_libmodbus_tarball TARBALL: true when TARBALL is the file whose
# SHA-256 third_party/libmodbus/SHA256SUMS gives for its name; a release
# not kept there (one given with --libmodbus-releases) has only its SHA-256
# shown. Says why and fails on a mismatch.
check_libmodbus_tarball() {
    local name expected actual
    name=$(basename "$1")
    expected=$(awk -v name="$name" '$2 == name { print $1 }' "$LIBMODBUS_RELEASES/SHA256SUMS")
    actual=$(sha256sum "$1" | cut -d' ' -f1)
    if [ -z "$expected" ]; then
        echo "$name is not one of third_party/libmodbus; its SHA-256 is $actual" >&2
    elif [ "$actual" != "$expected" ]; then
        echo "$1: SHA-256 $actual, not the $expected that" \
            "third_party/libmodbus/SHA256SUMS gives: not unpacked" >&2
        return 1
    fi
}

# use_libmodbus TARBALL HOST: builds libmodbus for HOST (as for
# build_libmodbus) from release TARBALL (libmodbus-X.Y.Z.tar.gz, checked
# before it is unpacked) under build-libmodbus/, the first time it is
# asked for; every part and target after that uses the same. The tarball
# is unpacked and its configure script made once, for every host, however
# many ask at once, and so is each host's build. Sets libmodbus_prefix
# (where it is installed) and libmodbus_source (its source folder). False
# when the tarball fails its check or a build fails.
use_libmodbus() {
    local tarball=$1 host=$2 version top work
    version=$(basename "$tarball" .tar.gz)
    version=${version#libmodbus-}
    top=$PWD/build-libmodbus/$version
    work=$top/${host:-native}
    libmodbus_source=$top/source/libmodbus-$version
    libmodbus_prefix=$work/prefix
    if [ -f "$libmodbus_prefix/lib/pkgconfig/libmodbus.pc" ] && [ -f "$top/source/done" ]; then
        return 0
    fi
    mkdir -p "$top"
    (
        flock 9
        [ ! -f "$top/source/done" ] || exit 0
        check_libmodbus_tarball "$tarball" || exit 1
        rm -rf "$top/source"
        mkdir -p "$top/source"
        tar -xzf "$tarball" -C "$top/source"
        (cd "$libmodbus_source" && autoreconf -fi) >"$top/source.log" 2>&1 ||
            { tail -n 30 "$top/source.log" >&2; exit 1; }
        touch "$top/source/done"
    ) 9>"$top/source.lock" || return 1
    (
        flock 9
        [ ! -f "$libmodbus_prefix/lib/pkgconfig/libmodbus.pc" ] || exit 0
        rm -rf "$work"
        mkdir -p "$work"
        echo "Building libmodbus $version for ${host:-this machine}" >&2
        build_libmodbus "$libmodbus_source" "$host" "$libmodbus_prefix"
    ) 9>"$work.lock"
}

# newest_libmodbus_release [DIR]: the newest libmodbus-X.Y.Z.tar.gz in DIR
# (by default third_party/libmodbus); nothing when it holds none.
newest_libmodbus_release() {
    local newest
    newest=$(printf '%s\n' "${1:-$LIBMODBUS_RELEASES}"/libmodbus-*.tar.gz | sort -V | tail -n 1)
    [ ! -f "$newest" ] || echo "$newest"
}

# mbpeek's version, as project() in CMakeLists.txt sets it.
mbpeek_version() {
    sed -n 's/^project(mbpeek VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# source_date_epoch: the time every build stamps on what it makes, so that
# the same source gives the same bytes: the last commit's, or, in an
# unpacked source archive, the time its files carry (git archive gives
# them the commit's).
source_date_epoch() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git log -1 --format=%ct
    else
        stat -c %Y CMakeLists.txt
    fi
}

# pack_archive FORMAT ARCHIVE FOLDER: FOLDER (its name the archive's top
# folder) as ARCHIVE, a .tar.gz (FORMAT tgz) or a .zip (FORMAT zip), the
# same bytes for the same files wherever and whenever it is made: names
# sorted, owners root, modes as the build gave them, every time
# SOURCE_DATE_EPOCH's (when set), no name or time in the gzip header.
pack_archive() {
    local format=$1 archive=$2 parent top
    parent=$(dirname "$3")
    top=$(basename "$3")
    archive=$(realpath -m "$archive")
    rm -f "$archive"
    if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
        find "$3" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    fi
    if [ "$format" = zip ]; then
        (cd "$parent" && find "$top" -type f | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$archive")
    else
        tar -C "$parent" --sort=name --owner=0 --group=0 --numeric-owner --format=gnu -cf - "$top" |
            gzip -9n >"$archive"
    fi
}

