# What `cmake --install` puts where, split into the three parts that the
# Debian packages carry: the command (tool), the shared library (runtime) and
# everything needed to build against the library (dev).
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
install(FILES ${PROJECT_BINARY_DIR}/include/beeperkit_version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/beeperkit COMPONENT dev)

# Relative to the .pc file itself, so that an unpacked or relocated tree works as installed.
file(RELATIVE_PATH BEEPERKIT_PC_TO_PREFIX
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/beeperkit.pc.in beeperkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/beeperkit.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# find_package(beeperkit 0.1) and beeperkit::beeperkit; relocatable like the .pc file.
install(EXPORT beeperkitTargets
    NAMESPACE beeperkit::
    DESTINATION ${BEEPERKIT_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/beeperkitConfig.cmake.in beeperkitConfig.cmake
    INSTALL_DESTINATION ${BEEPERKIT_CMAKE_DIR})
# The major version is the SONAME's: every 0.x keeps the interface of 0.1.
write_basic_package_version_file(beeperkitConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/beeperkitConfig.cmake
              ${PROJECT_BINARY_DIR}/beeperkitConfigVersion.cmake
    DESTINATION ${BEEPERKIT_CMAKE_DIR} COMPONENT dev)

install(FILES man/beeper-volume.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES man/beeperkit.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
# `man parse_long` and the like open beeperkit(3).
foreach(function IN ITEMS parse_long parse_ulong read_file_value write_file_value
                          genl_resolve_family genl_open_channel genl_close_channel
                          genl_receive genl_vreceive)
    file(WRITE ${PROJECT_BINARY_DIR}/man/${function}.3 ".so man3/beeperkit.3\n")
    install(FILES ${PROJECT_BINARY_DIR}/man/${function}.3
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endforeach()

# Each package carries the licence where Debian and licence scanners look for it.
set(BEEPERKIT_LIB_PACKAGE libbeeperkit${PROJECT_VERSION_MAJOR})
set(BEEPERKIT_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc)
install(FILES LICENSE RENAME copyright DESTINATION ${BEEPERKIT_DOC_DIR}/beeper-volume
    COMPONENT tool)
install(FILES LICENSE RENAME copyright DESTINATION ${BEEPERKIT_DOC_DIR}/libbeeperkit-dev
    COMPONENT dev)
if(BUILD_SHARED_LIBS)
    install(FILES LICENSE RENAME copyright DESTINATION ${BEEPERKIT_DOC_DIR}/${BEEPERKIT_LIB_PACKAGE}
        COMPONENT runtime)
endif()
