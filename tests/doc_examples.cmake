# Every C and C++ example of the README and the manual pages, cut from its page
# at configure time and built as it is printed, so that none can go stale: a
# whole program builds alone, a fragment inside the wrapper given here (the
# names it takes for granted, and a main around it). doc_example_tests runs
# them, natively and on the board, where the model driver is there to follow.
set(doc_examples_dir ${CMAKE_CURRENT_BINARY_DIR}/examples)

# The text of `page` after `from` and then after `block_start`, up to `block_end`.
function(beeperkit_cut_example out page from block_start block_end)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
    file(READ ${page} text)
    foreach(mark "${from}" "${block_start}")
        string(FIND "${text}" "${mark}" at)
        if(at LESS 0)
            message(FATAL_ERROR "${page}: no '${mark}' where the example was")
        endif()
        string(LENGTH "${mark}" len)
        math(EXPR at "${at} + ${len}")
        string(SUBSTRING "${text}" ${at} -1 text)
    endforeach()
    string(FIND "${text}" "${block_end}" end)
    if(end LESS 0)
        message(FATAL_ERROR "${page}: the example after '${from}' has no end")
    endif()
    string(SUBSTRING "${text}" 0 ${end} text)
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# An example of a manual page: the first literal display after `section`,
# with mdoc's escapes undone.
function(beeperkit_manual_example out page section)
    beeperkit_cut_example(text ${page} "${section}" ".Bd -literal -offset indent\n" "\n.Ed\n")
    string(REPLACE "\\e" "\\" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# An example of the README indented by four spaces: the first after
# `heading`, up to the blank line before `next` (what follows the block).
function(beeperkit_readme_indented out heading next)
    beeperkit_cut_example(text ${PROJECT_SOURCE_DIR}/README.md "${heading}" "\n\n    "
        "\n\n${next}")
    # Kept indented, as a function's body is.
    set(${out} "    ${text}" PARENT_SCOPE)
endfunction()

# An example of the README fenced as ```LANGUAGE: the first after `heading`.
function(beeperkit_readme_fenced out heading language)
    beeperkit_cut_example(text ${PROJECT_SOURCE_DIR}/README.md "${heading}"
        "```${language}\n" "```\n")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes `text` as examples/NAME, touched only when it changed.
function(beeperkit_write_example name text)
    file(WRITE ${doc_examples_dir}/${name}.new "${text}")
    configure_file(${doc_examples_dir}/${name}.new ${doc_examples_dir}/${name} COPYONLY)
endfunction()

# genl_channel(3): a daemon that follows the beeper driver.
beeperkit_manual_example(text ${PROJECT_SOURCE_DIR}/man/genl_channel.3 ".Sh EXAMPLES")
beeperkit_write_example(genl_channel_3.c "${text}\n")
# beeperkit(3): a program that waits for my_driver's messages.
beeperkit_manual_example(text ${PROJECT_SOURCE_DIR}/man/beeperkit.3 ".Sh EXAMPLES")
beeperkit_write_example(beeperkit_3.c "${text}\n")
# The README's fragment of the first interface: MY_CMD_EVENT is the driver's.
beeperkit_readme_indented(text "### Generic netlink: `genl/genl.h`" "|")
string(CONCAT text
    "#include <stdint.h>\n#include <genl/genl.h>\n"
    "enum { MY_CMD_EVENT = 1 };\nint main(void)\n{\n${text}\n"
    "    return r == 1 ? 0 : 3;\n}\n")
beeperkit_write_example(readme_genl.c "${text}")
# The README's fragment of the channel.
beeperkit_readme_indented(text "### A daemon's channel: `genl/channel.h`" "|")
string(CONCAT text
    "#include <stdio.h>\n#include <genl/channel.h>\n"
    "int main(void)\n{\n${text}\n"
    "    genl_channel_close(&ch);\n    return kind == GENL_EVENT_FAILED ? 3 : 0;\n}\n")
beeperkit_write_example(readme_channel.c "${text}")
# The README's fragment of the C++ header.
beeperkit_readme_indented(text "### C++: `genl/channel.hpp`" "## ")
string(CONCAT text
    "#include <chrono>\n#include <cstdio>\n#include <genl/channel.hpp>\n"
    "using namespace std::chrono_literals;\nint main()\n{\n${text}\n    return 0;\n}\n")
beeperkit_write_example(readme_channel_hpp.cpp "${text}")
# The README's programs for C and C++.
beeperkit_readme_fenced(text "### Linking from C\n" c)
beeperkit_write_example(readme_level.c "${text}")
beeperkit_readme_fenced(text "### Linking from C++" cpp)
beeperkit_write_example(readme_watch.cpp "${text}")

set(doc_examples "")
foreach(source genl_channel_3.c beeperkit_3.c readme_genl.c readme_channel.c
        readme_channel_hpp.cpp readme_level.c readme_watch.cpp)
    string(REGEX REPLACE "\\.(c|cpp)$" "" stem ${source})
    set(target doc_example_${stem})
    add_executable(${target} ${doc_examples_dir}/${source})
    # C11 and C++17 strictly, as a user's program that needs nothing more.
    set_target_properties(${target} PROPERTIES
        C_STANDARD 11 C_EXTENSIONS OFF CXX_STANDARD 17 CXX_EXTENSIONS OFF)
    target_compile_options(${target} PRIVATE -pedantic-errors)
    target_link_libraries(${target} PRIVATE beeperkit beeperkit_warnings)
    if(source MATCHES "\\.cpp$")
        target_link_libraries(${target} PRIVATE beeperkit_embedded)
    endif()
    list(APPEND doc_examples ${target})
endforeach()

# The examples run: each where this machine can run it (against the running
# kernel's controller, or the model driver on the board).
beeperkit_test(doc_example_tests
    SOURCES doc_examples_test.cpp toolkit/process.cpp toolkit/running_program.cpp
    LIBS beeperkit
    DEFINITIONS "GENL_CHANNEL_3=\"$<TARGET_FILE:doc_example_genl_channel_3>\""
        "BEEPERKIT_3=\"$<TARGET_FILE:doc_example_beeperkit_3>\""
        "README_GENL=\"$<TARGET_FILE:doc_example_readme_genl>\""
        "README_CHANNEL=\"$<TARGET_FILE:doc_example_readme_channel>\""
        "README_LEVEL=\"$<TARGET_FILE:doc_example_readme_level>\""
        "README_WATCH=\"$<TARGET_FILE:doc_example_readme_watch>\""
    DEPENDS ${doc_examples})
# What the board copies beside the test binaries, at their own paths.
set(BEEPERKIT_DOC_EXAMPLE_FILES "")
foreach(target IN LISTS doc_examples)
    list(APPEND BEEPERKIT_DOC_EXAMPLE_FILES "$<TARGET_FILE:${target}>")
endforeach()
list(JOIN BEEPERKIT_DOC_EXAMPLE_FILES " " BEEPERKIT_DOC_EXAMPLE_FILES)
set(BEEPERKIT_DOC_EXAMPLE_FILES "${BEEPERKIT_DOC_EXAMPLE_FILES}" PARENT_SCOPE)
