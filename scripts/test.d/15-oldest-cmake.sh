# The oldest CMake that CMakeLists.txt accepts really builds the project: Debian
# 11's CMake, unpacked from its packages (fetched through a private apt
# configuration that lists Debian 11 alone, so that the machine's own apt
# sources and state are neither read nor touched), configures, builds and installs the
# development build and runs its whole native test suite; the tests' own uses
# of CMake (the installed tree's find_package consumer) run with it too. The
# presets need a newer CMake and are not used here.
# packages: ninja-build g++ libgtest-dev pkgconf binutils debian-archive-keyring iproute2
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"

minimum=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9]*\.[0-9]*\).*/\1/p' CMakeLists.txt)
work=$repo_root/build/oldest-cmake
build=$work/build
rm -rf "$build"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" \
    "$work/apt/preferences.d" "$work/debs" "$work/bin"
: >"$work/apt/status"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-bullseye-stable.gpg]" \
    "http://deb.debian.org/debian bullseye main" >"$work/apt/sources.list"
apt_options=(-q -o "Dir::Etc::SourceList=$work/apt/sources.list"
    -o "Dir::Etc::SourceParts=$work/apt/parts" -o "Dir::Etc::PreferencesParts=$work/apt/preferences.d"
    -o "Dir::Etc::Preferences=$work/apt/preferences" -o "Dir::State::Lists=$work/apt/lists"
    -o "Dir::Cache=$work/apt/cache" -o "Dir::State::status=$work/apt/status"
    -o "APT::Architectures::=$(dpkg --print-architecture)"
    -o APT::Sandbox::User=root)
apt-get "${apt_options[@]}" update >/dev/null
# CMake 3.18 links libjsoncpp.so.24, which Debian 12 no longer has.
(cd "$work/debs" && rm -f ./*.deb && apt-get "${apt_options[@]}" download cmake cmake-data libjsoncpp24 >/dev/null)
rm -rf "$work/root"
for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
done
# cmake and ctest find their modules beside themselves; the library beside them too.
for tool in cmake ctest; do
    printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' \
        "$work/root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" "$work/root/usr/bin/$tool" \
        >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done
export PATH=$work/bin:$PATH
version=$(cmake --version | sed -n 's/^cmake version \([0-9]*\.[0-9]*\).*/\1/p')
[ "$version" = "$minimum" ] ||
    { echo "Debian 11 has CMake $version; CMakeLists.txt asks for $minimum" >&2; exit 1; }
echo "$(cmake --version | head -n 1), the minimum that CMakeLists.txt asks for"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBEEPERKIT_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs")
