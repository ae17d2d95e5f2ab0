# What `cmake --install` puts where, in five components: the command (tool),
# the probe (probe, in the top CMakeLists.txt), the example daemon (volumed,
# in daemon/), the shared library and the licence (runtime), and everything
# needed to build against the library (dev: headers, archive, .so link,
# pkg-config and CMake files, manual pages of section 3, the daemon's unit and
# rule as examples), so that an image takes only what it runs
# (`cmake --install DIR --component runtime`, then `--component tool`).
include(CMakePackageConfigHelpers)

set(BEEPERKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/beeperkit)

install(TARGETS beeper-volume
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS beeperkit ${BEEPERKIT_STATIC_TARGET}
    EXPORT beeperkitTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

foreach(header IN LISTS BEEPERKIT_PUBLIC_HEADERS)
    get_filename_component(header_dir ${header} DIRECTORY)
    install(FILES ${header}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/beeperkit/${header_dir} COMPONENT dev)
endforeach()
# C++17 and later over the channel; not in BEEPERKIT_PUBLIC_HEADERS, which are C as well.
install(FILES genl/channel.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/beeperkit/genl COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/include/beeperkit_version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/beeperkit COMPONENT dev)

# The pkg-config file. Installed under /usr it names the plain system paths,
# which pkg-config recognises and leaves out; a copy of such a tree elsewhere
# (an unpacked package, a device's root file system) is a sysroot, found with
# PKG_CONFIG_SYSROOT_DIR. Under any other prefix its paths are relative to the
# file itself, so that the tree can be moved. The prefix is the one given at
# install time (`cmake --install --prefix`), not only the configured one.
file(RELATIVE_PATH pc_to_prefix
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
set(BEEPERKIT_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
configure_file(cmake/beeperkit.pc.in pkgconfig/relocatable/beeperkit.pc @ONLY)
set(BEEPERKIT_PC_PREFIX /usr)
configure_file(cmake/beeperkit.pc.in pkgconfig/usr/beeperkit.pc @ONLY)
install(CODE "
    set(pc_variant relocatable)
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(pc_variant usr)
    endif()
    file(INSTALL \"${PROJECT_BINARY_DIR}/pkgconfig/\${pc_variant}/beeperkit.pc\"
        DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
    " COMPONENT dev)

# find_package(beeperkit MAJOR.MINOR) and beeperkit::beeperkit; relocatable
# like the .pc file.
install(EXPORT beeperkitTargets
    NAMESPACE beeperkit::
    DESTINATION ${BEEPERKIT_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/beeperkitConfig.cmake.in beeperkitConfig.cmake
    INSTALL_DESTINATION ${BEEPERKIT_CMAKE_DIR})
# The package's version is the project's. Its major version is the SONAME's:
# a later release of the same major version keeps every function of an
# earlier one, so a request for an earlier one takes it.
write_basic_package_version_file(beeperkitConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/beeperkitConfig.cmake
              ${PROJECT_BINARY_DIR}/beeperkitConfigVersion.cmake
    DESTINATION ${BEEPERKIT_CMAKE_DIR} COMPONENT dev)

install(FILES man/beeper-volume.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES man/beeperkit.3 man/genl_channel.3
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
# `man parse_long`, `man genl_channel_open` and the like open the page that
# documents the function, as the interface list names it: a symbolic link for
# each function, which man and `man -l` both follow (a .so stub is read by man
# alone). A function named like its page needs none.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BEEPERKIT_INTERFACE_MAP})
file(STRINGS ${BEEPERKIT_INTERFACE_MAP} interface_lines)
set(interface_page "")
foreach(line IN LISTS interface_lines)
    if(line MATCHES "page ([a-z_]+\\.3)")
        set(interface_page ${CMAKE_MATCH_1})
    elseif(line MATCHES "^ +([a-z_0-9]+);$")
        set(function ${CMAKE_MATCH_1})
        if(interface_page STREQUAL "")
            message(FATAL_ERROR "${BEEPERKIT_INTERFACE_MAP}: ${function} before any page")
        endif()
        if(NOT "${function}.3" STREQUAL interface_page)
            file(CREATE_LINK ${interface_page} ${PROJECT_BINARY_DIR}/man/${function}.3 SYMBOLIC)
            install(FILES ${PROJECT_BINARY_DIR}/man/${function}.3
                DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
        endif()
    endif()
endforeach()

# The licence, where licence scanners of an image look for it. The Debian
# packages carry it as debian/copyright instead.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
