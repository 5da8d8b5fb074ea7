#!/usr/bin/env bash
# scripts/lgpl-bundle, fed the link.txt shapes it knows (a static Linux
# link; a Windows link through an archive of the objects and response
# files; a link that writes a dependency file), ships every object
# build.make lists and writes the RELINK line below, with a NOTICE whose
# columns fit the longest object name; fed a shape it does not know, it
# fails naming link.txt (or build.make) and the part it could not place.
#   lgpl-bundle.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
cd "$source_dir"
source scripts/functions.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

dir=CMakeFiles/mbpeek.dir
archive=$work/prefix/lib/libmodbus.a
mkdir -p "$work/libmodbus-3.1.12"
echo "GNU LESSER GENERAL PUBLIC LICENSE" >"$work/libmodbus-3.1.12/COPYING.LESSER"
echo tarball >"$work/libmodbus-3.1.12.tar.gz"

# Each object as the link names it: the program's own, and those of the
# object libraries it links (build.make's external objects).
claim=CMakeFiles/mbpeek-claim.dir/claim
linux="$dir/mbpeek.cpp.o $claim/uucp_lock.cpp.o $claim/line_settings.cpp.o $claim/claim.cpp.o"
linux_link="/usr/bin/c++ -O2 -g -DNDEBUG -Wl,--as-needed -static -s $(printf '"%s" ' $linux)-o mbpeek  $archive"
windows="$dir/mbpeek.cpp.obj $claim/claim_windows.cpp.obj"
windows_link="/usr/bin/cmake -E rm -f $dir/objects.a
/usr/bin/x86_64-w64-mingw32-ar qc $dir/objects.a @$dir/objects1
/usr/bin/x86_64-w64-mingw32-g++ -O2 -g -DNDEBUG -static -Wl,--whole-archive $dir/objects.a -Wl,--no-whole-archive -o mbpeek.exe -Wl,--out-implib,libmbpeek.dll.a -Wl,--major-image-version,0,--minor-image-version,0 @$dir/linkLibs.rsp"

# bundle OBJECTS LINK_TXT: a build folder whose build.make lists OBJECTS
# (each file there), whose link.txt is LINK_TXT, with the response files a
# Windows link names; runs scripts/lgpl-bundle on it, its messages in
# $work/stderr.
bundle() {
    local build=$work/build object
    rm -rf "$build"
    mkdir -p "$build/$dir"
    local own=("mbpeek_OBJECTS =") external=("mbpeek_EXTERNAL_OBJECTS =")
    for object in $1; do
        if [[ $object == $dir/* ]]; then own+=("\"$object\""); else external+=("\"$build/$object\""); fi
        mkdir -p "$(dirname "$build/$object")"
        echo "$object" >"$build/$object"
    done
    { printf '%s \\\n' "${own[@]}" | sed '$ s/ \\$//'
      echo
      echo "# External object files for target mbpeek"
      printf '%s \\\n' "${external[@]}" | sed '$ s/ \\$//'; } >"$build/$dir/build.make"
    printf '%s\n' "$2" >"$build/$dir/link.txt"
    printf "%s\n" $windows >"$build/$dir/objects1"
    echo " \"$archive\" -lws2_32 -lkernel32 " >"$build/$dir/linkLibs.rsp"
    scripts/lgpl-bundle "$build" "$work/libmodbus-3.1.12" "$archive" \
        "$work/libmodbus-3.1.12.tar.gz" 2>"$work/stderr"
}

# bundles OBJECTS LINK_TXT EXEC: scripts/lgpl-bundle succeeds on the
# build, RELINK ends in the line EXEC, every object ships, and NOTICE's
# columns start where its first column's longest name leaves room.
bundles() {
    local lgpl=$work/build/lgpl object objects=() column
    bundle "$1" "$2" || { cat "$work/stderr"; return 1; }
    [ "$(tail -n 1 "$lgpl/RELINK")" = "$3" ] ||
        { printf 'RELINK:\n%s\nexpected the line:\n%s\n' "$(cat "$lgpl/RELINK")" "$3"; return 1; }
    for object in $1; do object=$(basename "$object"); objects+=("${object/.cpp./.}"); done
    [ "$(find "$lgpl" -mindepth 1 -printf "%f\n" | sort | xargs)" = "$(printf '%s\n' COPYING.LESSER NOTICE RELINK "${objects[@]}" | sort | xargs)" ] ||
        { echo "lgpl/ holds: $(find "$lgpl" -mindepth 1 -printf "%f ")"; return 1; }
    column=$(awk '/^  COPYING.LESSER / { print index($0, "libmodbus")}' "$lgpl/NOTICE")
    awk -v column="$column" -v objects="${objects[*]}" '
        BEGIN { n = split(objects, name, " ") }
        /^  [^ ]/ { listed[$1] = 1 }
        /^  [^ ]+ +[^ ]/ { if (index($0, $2) != column) { print "misaligned: " $0; bad = 1 } }
        END { for (i = 1; i <= n; i++) if (!listed[name[i]]) { print "not in NOTICE: " name[i]; bad = 1 }
              exit bad }' "$lgpl/NOTICE" || { cat "$lgpl/NOTICE"; return 1; }
    grep -qx "  libmodbus-3.1.12.tar.gz" "$lgpl/NOTICE" || { echo "NOTICE names no tarball"; return 1; }
}

# refuses OBJECTS LINK_TXT FILE PART: scripts/lgpl-bundle fails on
# the build with the one line that names FILE (in the build folder) and
# PART, and leaves no lgpl/ folder to ship.
refuses() {
    local expected="lgpl-bundle: $work/build/$3: cannot place $4"
    if bundle "$1" "$2"; then
        echo "it succeeded"
        return 1
    fi
    [ "$(cat "$work/stderr")" = "$expected" ] ||
        { printf 'said:\n%s\nexpected:\n%s\n' "$(cat "$work/stderr")" "$expected"; return 1; }
    [ ! -e "$work/build/lgpl" ] || { echo "it left lgpl/: $(find "$work/build/lgpl" -mindepth 1 -printf "%f ")"; return 1; }
}

check "a static Linux link" bundles "$linux" "$linux_link" \
    'exec c++ -O2 -g -DNDEBUG -Wl,--as-needed -static -s mbpeek.o uucp_lock.o line_settings.o claim.o -o mbpeek "$1"'
check "a Windows link through objects.a and response files" bundles "$windows" "$windows_link" \
    'exec x86_64-w64-mingw32-g++ -O2 -g -DNDEBUG -static mbpeek.obj claim_windows.obj -o mbpeek.exe -Wl,--major-image-version,0,--minor-image-version,0 "$1" -lws2_32 -lkernel32'
check "a link that writes a dependency file" bundles "$linux" \
    "${linux_link/-static/-Wl,--dependency-file=$dir/link.d -static}" \
    'exec c++ -O2 -g -DNDEBUG -Wl,--as-needed -static -s mbpeek.o uucp_lock.o line_settings.o claim.o -o mbpeek "$1"'

link_txt=$dir/link.txt
check "a word it does not know" refuses "$linux" "${linux_link/-o mbpeek/libextra.a -o mbpeek}" \
    "$link_txt" "libextra.a"
check "an option naming a file" refuses "$linux" \
    "${linux_link/-static/-Wl,--version-script=$dir/mbpeek.map -static}" \
    "$link_txt" "-Wl,--version-script=$dir/mbpeek.map, an option naming a file"
check "libmodbus as -L and -l, not its archive" refuses "$linux" \
    "${linux_link/$archive/-L$work/prefix/lib -lmodbus}" "$link_txt" "-L$work/prefix/lib, an option naming a file"
check "a line that is not the link" refuses "$linux" "$linux_link"$'\n'"/usr/bin/objcopy --strip-debug mbpeek" \
    "$link_txt" "a line that is not the link: /usr/bin/objcopy --strip-debug mbpeek"
check "no link line" refuses "$linux" "" "$link_txt" "no line links mbpeek (-o mbpeek)"
check "a response file outside the build's folder" refuses "$linux" \
    "${linux_link/-static/@/tmp/flags.rsp -static}" "$link_txt" \
    "@/tmp/flags.rsp, a response file not in CMakeFiles/mbpeek.dir"
check "an object build.make lists that the link leaves out" refuses "$linux" \
    "${linux_link/ \"$claim\/claim.cpp.o\"/}" "$link_txt" \
    "$work/build/$claim/claim.cpp.o, which build.make builds mbpeek from: RELINK does not link it"
check "objects.a with no line that fills it" refuses "$windows" \
    "$(tail -n 1 <<<"$windows_link")" "$link_txt" "$dir/objects.a, with no line that fills it"
check "no build.make list" refuses "" "$linux_link" "$dir/build.make" \
    "no mbpeek_OBJECTS, the objects mbpeek is built from"

[ "$failures" -eq 0 ] || { echo "lgpl-bundle: $failures failed" >&2; exit 1; }
