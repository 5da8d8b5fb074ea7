# Shell functions the install and archive checks share; source it.

# same_files DIR EXPECTED: the files under DIR, relative and sorted, are
# EXPECTED (one a line, sorted); says how they differ and fails otherwise.
same_files() {
    local found
    found=$(cd "$1" && find . -type f | sed 's|^\./||' | sort)
    [ "$found" = "$2" ] && return 0
    printf 'found:\n%s\nexpected:\n%s\n' "$found" "$2" >&2
    return 1
}

# meets_lgpl TOP BESIDE: an unpacked archive in TOP that carries libmodbus
# linked in has its licence, and the libmodbus source its NOTICE names
# lies in BESIDE.
meets_lgpl() {
    local shipped
    grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$1/COPYING.LESSER" ||
        { echo "$1/COPYING.LESSER is not the LGPL" >&2; return 1; }
    for shipped in $(sed -n 's/^  \(libmodbus[^ ]*\)$/\1/p' "$1/NOTICE"); do
        [ -f "$2/$shipped" ] || { echo "NOTICE names $shipped, not beside the archive" >&2; return 1; }
    done
}
