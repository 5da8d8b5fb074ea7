#!/usr/bin/env bash
# A static build (scripts/build-static) is one file that needs nothing at
# run time: no interpreter, no shared library; it names the libmodbus it
# was built with, its archive holds exactly what the README says, the
# libmodbus source lies beside the archive, and the command linked again
# from the archive's object file and RELINK line against the built
# libmodbus reads a register from the virtual slave, under the build's
# emulator (with no C library to be found) as the binary itself does.
#   static.sh BUILD_DIR VERSION ARCH VIRTUAL_SLAVE
set -euo pipefail
source "$(dirname "$0")/files.sh"
build_dir=$1
version=$2
arch=$3
virtual_slave=$4
work=$(mktemp -d)
slave_pid=
trap '[ -z "$slave_pid" ] || kill "$slave_pid" 2>/dev/null; rm -rf "$work"' EXIT
read -ra emulator <<<"$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' \
    "$build_dir/CMakeCache.txt" | tr ';' ' ')"
libmodbus_version=$(sed -n 's/^LIBMODBUS_VERSION:INTERNAL=//p' "$build_dir/CMakeCache.txt")
libmodbus_a=$(sed -n 's/^LIBMODBUS_PREFIX:INTERNAL=//p' "$build_dir/CMakeCache.txt")/lib/libmodbus.a

binary=$build_dir/mbpeek
if readelf -l "$binary" | grep -q INTERP; then
    echo "$binary asks for a program interpreter" >&2
    exit 1
fi
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | xargs)
[ -z "$needed" ] || { echo "$binary needs $needed" >&2; exit 1; }
size=$(stat -c %s "$binary")
[ "$size" -lt 1048576 ] || { echo "$binary is $size bytes, 1 MiB or more" >&2; exit 1; }

banner=$(${emulator[@]+"${emulator[@]}"} "$binary" | head -n 1) || true
[[ $banner == "MBPEEK compiled with libmodbus version $libmodbus_version on "* ]] ||
    { echo "banner: $banner" >&2; exit 1; }

archive=$build_dir/mbpeek-$version-linux-$arch.tar.gz
tar -xzf "$archive" -C "$work"
top=$work/mbpeek-$version-linux-$arch
# mbpeek's own objects, one a source: the run; the system's files; the
# claim, who holds a port, the terminal, the ending signals, the lock
# files, the line's settings and termios2; what to check, mbpeek's own voice,
# the port survey.
same_files "$top" "$(printf '%s\n' COPYING.LESSER LICENSE NOTICE README.md RELINK mbpeek mbpeek.1 \
    mbpeek.o files.o claim.o holders.o terminal.o ending_signals.o uucp_lock.o line_settings.o \
    termios2.o what_to_check.o voice.o port_survey.o | sort)"
cmp "$binary" "$top/mbpeek"
meets_lgpl "$top" "$build_dir"

(cd "$top" && rm mbpeek && sh RELINK "$libmodbus_a")
exec {slave_out}< <(exec "$virtual_slave" --set 1FE=1234)
slave_pid=$!
read -r -t 5 -u "$slave_out" port
out=$(${emulator[@]+"${emulator[@]}"} "$top/mbpeek" "$port" 1FF)
[ "$(tail -n 1 <<<"$out")" = "ADDRESS 0x01FE, REG 0x1234" ] ||
    { echo "the relinked mbpeek read:"$'\n'"$out" >&2; exit 1; }
echo "$(basename "$archive"): $size bytes, no interpreter, no library;" \
    "relinked from its object files, it reads"
