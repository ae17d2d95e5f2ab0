# What the build adds to the code it compiles, for checking it: the sanitizers
# that BEEPERKIT_SANITIZE names, and the per-function stack report.

# BEEPERKIT_SANITIZE is a -fsanitize= list ("address,undefined", "thread";
# "fuzzer-no-link,address,undefined" for the libFuzzer harnesses, so that the
# library is instrumented too) applied to everything built here, the tests and
# the binaries they run. Every report is fatal: nothing recovers and goes on.
if(BEEPERKIT_SANITIZE)
    add_compile_options(-fsanitize=${BEEPERKIT_SANITIZE} -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
    # beeper-volume links through the C driver; the checks in its C++ code
    # still need the C++ part of the sanitizer runtime.
    add_link_options(-fsanitize=${BEEPERKIT_SANITIZE} -fsanitize-link-c++-runtime)
endif()

# Each object's stack use per function, in a .su file beside it; checked by
# scripts/check-stack-usage.
function(beeperkit_report_stack_usage target)
    target_compile_options(${target} PRIVATE -fstack-usage)
endfunction()
