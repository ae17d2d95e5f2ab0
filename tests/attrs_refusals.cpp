// What genl/channel.hpp refuses at compile time around ranges and requests:
// a range over a temporary message or request (its buffer gone before the
// loop reads it), a temporary request's builder, and a pointer's own bytes
// as a payload. Compiled once a case by the tests; ATTRS_CONTROL is the
// control that must compile, so that a failure of the others is the
// refusal itself.
#include <cstdint>

#include "genl/channel.hpp"

#if defined(ATTRS_CONTROL)
int walk()
{
    beeperkit::message<64> msg;
    beeperkit::request<64> req;
    const char *text = "lo";
    int n = req.put_string(1, text) && req.put(2, uint32_t{5}) ? 0 : -1;
    for (const auto &a : msg.attrs()) {
        n += a.type();
    }
    for (const auto &a : req.attrs()) {
        n += a.type();
    }
    return n + req.raw().error;
}
#elif defined(ATTRS_MESSAGE_TEMPORARY)
int walk()
{
    int n = 0;
    for (const auto &a : beeperkit::message<64>().attrs()) {
        n += a.type();
    }
    return n;
}
#elif defined(ATTRS_REQUEST_TEMPORARY)
int walk()
{
    return beeperkit::request<64>().raw().error;
}
#elif defined(ATTRS_PUT_POINTER)
int walk()
{
    beeperkit::request<64> req;
    const char *text = "lo";
    return req.put(1, text) ? 0 : -1;
}
#else
#error                                                                                             \
    "one case: ATTRS_CONTROL, ATTRS_MESSAGE_TEMPORARY, ATTRS_REQUEST_TEMPORARY or ATTRS_PUT_POINTER"
#endif
