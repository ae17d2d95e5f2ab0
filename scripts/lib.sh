# Shared by the scripts: where things are, and getting the Debian packages a step needs.
# shellcheck shell=bash

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# How many compile and test jobs run at once: BEEPERKIT_JOBS, or one per core.
jobs=${BEEPERKIT_JOBS:-$(nproc 2>/dev/null || echo 2)}
case $jobs in
'' | *[!0-9]* | 0) echo "BEEPERKIT_JOBS must be a positive number of jobs, not '$jobs'" >&2; exit 2 ;;
esac

# The packages of `$@` that are not installed.
missing_packages() {
    local pkg missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep 'install ok installed' >/dev/null ||
            missing+=("$pkg")
    done
    echo "${missing[@]}"
}

# Installs what is missing as root; anyone else is told exactly what to install.
ensure_packages() {
    local missing
    missing=$(missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "error: these Debian packages are needed and not installed: $missing" >&2
        echo "install them with: sudo apt-get install -y $missing" >&2
        return 1
    fi
    echo "installing: $missing"
    if [ -z "${BEEPERKIT_APT_UPDATED:-}" ]; then
        apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
        export BEEPERKIT_APT_UPDATED=1
    fi
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
        --no-install-recommends $missing >/dev/null
}

# The packages that a step file declares on its "# packages:" line.
declared_packages() {
    sed -n 's/^# packages: *//p' "$1"
}

# The foreign architectures that a step file declares on its "# architectures:"
# line (those whose packages it downloads or installs).
declared_architectures() {
    sed -n 's/^# architectures: *//p' "$1"
}

# Makes dpkg know a foreign architecture and apt hold its package lists, as
# root (so that its packages can be downloaded); anyone else is told how.
ensure_architecture() {
    local arch=$1
    if dpkg --print-foreign-architectures | grep -x "$arch" >/dev/null &&
        compgen -G "/var/lib/apt/lists/*binary-${arch}_Packages*" >/dev/null; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "error: Debian's $arch packages are needed and apt does not list them" >&2
        echo "as root: dpkg --add-architecture $arch && apt-get update" >&2
        return 1
    fi
    echo "adding the $arch architecture to dpkg"
    dpkg --add-architecture "$arch"
    apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
}

# Configures, builds and tests each preset in turn: the usual CMake steps of a test step.
build_and_test() {
    local preset
    for preset in "$@"; do
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" -j "$jobs"
        ctest --preset "$preset" -j "$jobs"
    done
}

# The project's version, from its one place in CMakeLists.txt.
project_version() {
    sed -n 's/^project(beeperkit VERSION \([0-9.]*\).*/\1/p' "$repo_root/CMakeLists.txt"
}
