# Shell functions the scripts here share; nothing to run by itself. Source
# it, then call need_packages, configure_and_build and, for a virtual
# line, start_slave; machine_apt_sources reads this machine's apt entries.

cd "$(dirname "${BASH_SOURCE[0]}")/.."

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

# configure_and_build BUILD_DIR [cmake options...]
configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc 2>/dev/null || echo 2)"
}

# start_slave VAR [options...]: starts build/virtual-slave with the options,
# puts its terminal's path in VAR and its pid in SLAVE_PIDS; fails when it
# does not report its terminal within 5 seconds.
SLAVE_PIDS=()
start_slave() {
    local var=$1 fd
    shift
    exec {fd}< <(exec build/virtual-slave "$@")
    SLAVE_PIDS+=($!)
    read -r -t 5 -u "$fd" "$var"
}

stop_slaves() {
    [ ${#SLAVE_PIDS[@]} -eq 0 ] || kill "${SLAVE_PIDS[@]}" 2>/dev/null || true
}

# machine_apt_sources FORM: this machine's own apt entries for its release
# (those whose suites carry its codename), in one form: "sources" prints
# the deb822 stanzas of sources.list.d/*.sources, "list" the one-line
# entries of sources.list and sources.list.d/*.list. Prints nothing when
# there are none in that form.
machine_apt_sources() {
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    if [ "$1" = sources ]; then
        compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null || return 0
        awk -v RS= -v ORS='\n\n' -v release="$codename" \
            '$0 ~ "(^|\n)Types:[^\n]*deb" && $0 ~ "Suites:[^\n]*" release' \
            /etc/apt/sources.list.d/*.sources
    else
        { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
            awk -v release="$codename" '$1 == "deb" && $0 ~ " " release "[ -]"'
    fi
}

# What building libmodbus from its source needs.
LIBMODBUS_SOURCE_PACKAGES=(autoconf automake libtool make)

# build_libmodbus SOURCE_DIR HOST PREFIX: builds the libmodbus source in
# SOURCE_DIR (a release tarball unpacked, or Debian's source package) for
# HOST, a GNU triplet ("" for this machine), and installs it into PREFIX:
# static and shared for this machine, static alone for another. Its log
# is PREFIX.log, shown in part when the build fails.
build_libmodbus() {
    local source=$1 host=$2 prefix=$3 options=()
    [ -z "$host" ] || options=(--host="$host" --disable-shared)
    (cd "$source" &&
        autoreconf -fi &&
        ./configure --prefix="$prefix" --enable-static --disable-tests \
            --without-documentation "${options[@]}" &&
        make -j"$(nproc 2>/dev/null || echo 2)" &&
        make install) >"$prefix.log" 2>&1 || {
        tail -n 30 "$prefix.log" >&2
        return 1
    }
}

# use_libmodbus TARBALL HOST: builds libmodbus for HOST (as for
# build_libmodbus) from release TARBALL (libmodbus-X.Y.Z.tar.gz) or, with
# TARBALL "", from Debian's source package, under build-libmodbus/, the
# first time it is asked for; every part and target after that uses the
# same. Sets libmodbus_prefix (where it is installed), libmodbus_source
# (its source folder) and libmodbus_shipped (the files of the source as it
# came: the tarball, or the source package's). False when no source could
# be had or the build failed.
use_libmodbus() {
    local tarball=$1 host=$2 version work
    if [ -n "$tarball" ]; then
        version=$(basename "$tarball" .tar.gz)
        version=${version#libmodbus-}
        work=$PWD/build-libmodbus/$version/${host:-native}
        libmodbus_shipped=("$tarball")
        libmodbus_source=$work/libmodbus-$version
        if [ ! -f "$work/prefix/lib/pkgconfig/libmodbus.pc" ]; then
            rm -rf "$work"
            mkdir -p "$work"
            tar -xzf "$tarball" -C "$work"
        fi
    else
        local debian=$PWD/build-libmodbus/debian
        if [ ! -f "$debian/fetched" ]; then
            rm -rf "$debian"
            mkdir -p "$debian/source"
            fetch_debian_source "$debian/source" || return 1
            touch "$debian/fetched"
        fi
        version=$(echo "$debian"/source/libmodbus-*/)
        version=$(basename "$version")
        version=${version#libmodbus-}
        work=$debian/${host:-native}
        libmodbus_shipped=("$debian"/source/libmodbus_*)
        if [ ! -f "$work/prefix/lib/pkgconfig/libmodbus.pc" ]; then
            rm -rf "$work"
            mkdir -p "$work"
            cp -a "$debian/source/libmodbus-$version" "$work/"
        fi
        libmodbus_source=$work/libmodbus-$version
    fi
    libmodbus_prefix=$work/prefix
    if [ ! -f "$libmodbus_prefix/lib/pkgconfig/libmodbus.pc" ]; then
        echo "Building libmodbus $version for ${host:-this machine}" >&2
        build_libmodbus "$libmodbus_source" "$host" "$libmodbus_prefix" || return 1
    fi
}

# newest_libmodbus_release DIR: the newest libmodbus-X.Y.Z.tar.gz in DIR;
# nothing when it holds none.
newest_libmodbus_release() {
    local newest
    newest=$(printf '%s\n' "$1"/libmodbus-*.tar.gz | sort -V | tail -n 1)
    [ ! -f "$newest" ] || echo "$newest"
}

# fetch_debian_source DIR: Debian's libmodbus source package, unpacked in
# DIR (which must exist), through a private apt configuration whose only
# entries are deb-src twins of the machine's own (the machine's apt setup
# stays as it was); false if it cannot be had.
fetch_debian_source() {
    local dir=$1 apt_dir=$1/../apt form entries
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
    for form in sources list; do
        entries=$(machine_apt_sources "$form")
        if [ -n "$entries" ]; then
            sed -E 's/^deb /deb-src /; s/^Types: deb$/Types: deb-src/' <<<"$entries" \
                >"$apt_dir/sources.list.d/machine.$form"
        fi
    done
    [ -n "$(ls "$apt_dir/sources.list.d")" ] || return 1
    : >"$apt_dir/sources.list"
    local apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
        -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
    [ "$(id -u)" -ne 0 ] || apt_options+=(-o APT::Sandbox::User=root)
    echo "Fetching Debian's libmodbus source"
    # A third-party entry of the same release may have no sources to give;
    # what matters is that the distribution's own indexes arrive.
    apt-get "${apt_options[@]}" update -qq ||
        echo "some source indexes were not fetched; going on with the rest" >&2
    (cd "$dir" && apt-get "${apt_options[@]}" source -qq libmodbus >/dev/null) || return 1
}

# gather_lgpl_files BUILD_DIR LIBMODBUS_SOURCE LIBMODBUS_ARCHIVE SOURCE...:
# what a program that links libmodbus (LGPL 2.1) statically ships with,
# into BUILD_DIR/lgpl, which the build installs beside mbpeek: libmodbus's
# licence from the source that was built, mbpeek's object file, RELINK (the
# exact line that linked it, with the libmodbus archive as its argument)
# and NOTICE, which says which file is which. SOURCE: the libmodbus source
# that was built (a release tarball, or Debian's source package), copied
# into BUILD_DIR, to ship beside the archive.
gather_lgpl_files() {
    local build=$1 source=$2 archive=$3 lgpl=$1/lgpl object suffix link compiler
    shift 3
    rm -rf "$lgpl"
    mkdir -p "$lgpl"
    cp "$source/COPYING.LESSER" "$lgpl/COPYING.LESSER"
    for object in "$build"/CMakeFiles/mbpeek.dir/mbpeek.cpp.{o,obj}; do
        [ ! -f "$object" ] || break
    done
    suffix=${object##*.}
    cp "$object" "$lgpl/mbpeek.$suffix"
    # The linker's own line, with what CMake put in response files or in an
    # archive of the objects (as for Windows) spelt out.
    link=$(tail -n 1 "$build/CMakeFiles/mbpeek.dir/link.txt")
    while [[ $link =~ @(CMakeFiles/mbpeek.dir/[^ ]+) ]]; do
        link=${link//"@${BASH_REMATCH[1]}"/"$(xargs <"$build/${BASH_REMATCH[1]}")"}
    done
    compiler=$(basename "${link%% *}")
    link=${link#* }
    link=${link//"-Wl,--whole-archive CMakeFiles/mbpeek.dir/objects.a -Wl,--no-whole-archive"/"mbpeek.$suffix"}
    link=${link//"CMakeFiles/mbpeek.dir/mbpeek.cpp.$suffix"/"mbpeek.$suffix"}
    link=${link//" -Wl,--out-implib,libmbpeek.dll.a"/}
    link=${link//"$archive"/'"$1"'}
    cat >"$lgpl/RELINK" <<EOF2
#!/bin/sh
# Links mbpeek again from mbpeek.$suffix against the libmodbus archive
# given, with the options this mbpeek was linked with:
#   sh RELINK path/to/libmodbus.a
# $compiler is the compiler it was built with; any for the same target will do.
[ \$# -eq 1 ] || { echo "usage: sh RELINK path/to/libmodbus.a" >&2; exit 2; }
exec $compiler $link
EOF2
    local names=() file
    for file in "$@"; do
        cp "$file" "$build/"
        names+=("$(basename "$file")")
    done
    cat >"$lgpl/NOTICE" <<EOF2
This mbpeek is linked statically with libmodbus, which is free software
under the GNU Lesser General Public License 2.1. So that you can change
libmodbus and use your change with mbpeek, this archive carries:

  COPYING.LESSER  libmodbus's licence
  mbpeek.$suffix  mbpeek's own object file, and
  RELINK          the line that linked it: sh RELINK path/to/libmodbus.a
                  links mbpeek again against the libmodbus archive given

The libmodbus source that was built ships beside this archive:
$(printf '  %s\n' "${names[@]}")
The rest: mbpeek itself, its manual page, README.md, and LICENSE,
mbpeek's own licence (MIT).
EOF2
}

BUILD_PACKAGES=(g++ cmake make pkg-config libmodbus-dev)
# What scripts/test needs for its plain and sanitizer builds.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev valgrind dpkg-dev file clang-format clang-tidy
    cppcheck groff-base lintian devscripts)
