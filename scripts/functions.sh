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

BUILD_PACKAGES=(g++ cmake make pkg-config libmodbus-dev)
