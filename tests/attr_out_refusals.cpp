// beeperkit::attr_out refuses, at compile time, what would send the wrong
// bytes: a temporary (gone before the send) and a pointer (its own bytes).
// Compiled once a case by the tests; ATTR_OUT_LVALUE is the control that
// must compile, so that a failure of the others is the refusal itself.
#include <cstdint>

#include "genl/channel.hpp"

#if defined(ATTR_OUT_LVALUE)
const uint32_t level = 5;
const char name[] = "nlctrl";
const genl_attr_out out[] = {beeperkit::attr_out(1, level), beeperkit::attr_out(2, name)};
#elif defined(ATTR_OUT_TEMPORARY)
const genl_attr_out out = beeperkit::attr_out(1, 5u);
#elif defined(ATTR_OUT_POINTER)
const char *const text = "nlctrl";
const genl_attr_out out = beeperkit::attr_out(2, text);
#else
#error "one case: ATTR_OUT_LVALUE, ATTR_OUT_TEMPORARY or ATTR_OUT_POINTER"
#endif
