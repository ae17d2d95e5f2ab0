// Internal to the library: a request built with genl_builder, as the channel
// sends it. The builder lays out the attributes; the headers are written
// here, when the channel knows the family, the command and the sequence
// number. build_request lays out the flat requests of genl_channel_request
// through the same builder, so that every request has one layout.
#ifndef BEEPERKIT_GENL_INTERNAL_BUILDER_H
#define BEEPERKIT_GENL_INTERNAL_BUILDER_H

#include <cstddef>
#include <cstdint>

#include "genl/channel.h"

namespace genl {

// The builder's calls, which the public functions of the same names wrap:
// the library's own callers call these, not the exported symbols.
int builder_init(genl_builder *b, void *buf, size_t size);
int builder_put(genl_builder *b, uint16_t type, const void *data, size_t len);
int builder_nest_begin(genl_builder *b, uint16_t type);
int builder_nest_end(genl_builder *b, int nest);

// Whether the builder failed: 0, or the errno of its first failure.
inline int builder_error(const genl_builder &b)
{
    return b.error;
}

// The request's bytes so far, both headers included (they are written by
// finish_request), and its length.
inline const uint8_t *builder_bytes(const genl_builder &b)
{
    return b.buf;
}
inline uint32_t builder_length(const genl_builder &b)
{
    return b.len;
}

// Writes both headers of the built request: `family_id`, `flags`, `seq`,
// `command` and version 1, nlmsg_len the request's length. Returns that
// length; or 0 with errno when there is no request to send: the builder's
// first failure, or EINVAL when a nest is still open (the builder then
// failed). A request may be finished again, with other headers, and sent
// again.
uint32_t finish_request(genl_builder *b, uint16_t family_id, uint8_t command, uint32_t seq,
                        uint16_t flags);

} // namespace genl

#endif
