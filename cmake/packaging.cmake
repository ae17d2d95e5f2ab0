# Debian packages with CPack, for the host or, from a cross build, for its
# target: `cpack` in a shared build (BUILD_SHARED_LIBS=ON, prefix /usr) gives
#   beeper-volume      the command and its manual page
#   libbeeperkit0      the shared library
#   libbeeperkit-dev   headers, static library, pkg-config and CMake files, beeperkit(3)
# A static build gives the command (linked statically) and the -dev package.

# The Debian architecture of the compiler's target, not of the machine that
# builds: armhf from arm-linux-gnueabihf-gcc.
if(NOT BEEPERKIT_DEB_ARCH)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
        OUTPUT_VARIABLE target_triplet OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    find_program(BEEPERKIT_DPKG_ARCHITECTURE dpkg-architecture)
    if(target_triplet AND BEEPERKIT_DPKG_ARCHITECTURE)
        execute_process(
            COMMAND ${BEEPERKIT_DPKG_ARCHITECTURE} -t ${target_triplet} -qDEB_HOST_ARCH
            OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    set(BEEPERKIT_DEB_ARCH "${deb_arch}" CACHE STRING
        "Debian architecture of the packages (found from the compiler's target)")
endif()
set(BEEPERKIT_DEB_MAINTAINER "beeperkit developers <beeperkit@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME beeperkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BEEPERKIT_DEB_MAINTAINER})
if(BEEPERKIT_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BEEPERKIT_DEB_ARCH})
endif()
# dpkg-shlibdeps knows only the host's libraries; the dependencies are worked
# out below instead, the same way for a cross build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)

set(lib_package ${BEEPERKIT_LIB_PACKAGE})

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME beeper-volume)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "set a PWM beeper's volume through its input device
beeper-volume writes one EV_SND sound event with the given level to
/dev/input/beeper0, which the beeper's driver takes as its new volume.
A test utility for board bring-up.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${lib_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file and the ldconfig trigger for the package with the shared
# library, as for any Debian shared library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "embedded Linux support library: number parsing, value files, netlink
Strict conversion of text to numbers, reading and writing small value files
such as sysfs attributes, and a generic netlink client that resolves a
driver's family and multicast group and receives its messages. No heap,
no global state, nothing from the C++ runtime.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbeeperkit-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "embedded Linux support library: development files
Headers, the static library, the pkg-config file and the CMake package of
beeperkit, and the beeperkit(3) manual page.")

if(BUILD_SHARED_LIBS)
    set(CPACK_COMPONENTS_ALL tool runtime dev)
    set(lib_dependency "${lib_package} (>= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${lib_package} (= ${PROJECT_VERSION})")
else()
    set(CPACK_COMPONENTS_ALL tool dev)
    set(lib_dependency "")
endif()

# The libc6 dependencies are read from the built binaries when cpack runs.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackDependencies.cmake CONTENT "\
set(BEEPERKIT_READELF \"${CMAKE_READELF}\")
set(BEEPERKIT_TOOL_BINARY \"$<TARGET_FILE:beeper-volume>\")
set(BEEPERKIT_TOOL_DEPENDS \"${lib_dependency}\")
set(BEEPERKIT_RUNTIME_BINARY \"$<$<BOOL:${BUILD_SHARED_LIBS}>:$<TARGET_FILE:beeperkit>>\")
include(\"${PROJECT_SOURCE_DIR}/cmake/deb_dependencies.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackDependencies.cmake)

include(CPack)
