# Read by cpack after the build (through the generated CPackDependencies.cmake):
# each package's libc6 dependency, from the newest glibc symbol version that
# its binary needs. Works the same for a cross build, where dpkg-shlibdeps
# would look at the host's libraries.
cmake_policy(VERSION 3.25)

function(glibc_dependency binary out)
    execute_process(COMMAND "${BEEPERKIT_READELF}" -V -W "${binary}"
        OUTPUT_VARIABLE info RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "readelf could not read ${binary}")
    endif()
    string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" names "${info}")
    if(NOT names)
        message(FATAL_ERROR "${binary} needs no versioned glibc symbol: not a glibc binary?")
    endif()
    set(newest 0)
    foreach(name IN LISTS names)
        string(REPLACE "Name: GLIBC_" "" version "${name}")
        if(version VERSION_GREATER newest)
            set(newest ${version})
        endif()
    endforeach()
    set(${out} "libc6 (>= ${newest})" PARENT_SCOPE)
endfunction()

glibc_dependency("${BEEPERKIT_TOOL_BINARY}" tool_libc)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${BEEPERKIT_TOOL_DEPENDS}")
list(APPEND CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${tool_libc}")
list(JOIN CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS ", " CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS)
if(BEEPERKIT_RUNTIME_BINARY)
    glibc_dependency("${BEEPERKIT_RUNTIME_BINARY}" runtime_libc)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${runtime_libc}")
endif()
