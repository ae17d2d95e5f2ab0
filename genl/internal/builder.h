// Internal to the library: a request built with genl_builder, as the channel
// sends it. The builder lays out the attributes; the headers are written
// here, when the channel knows the family, the command and the sequence
// number. Every request the library sends is laid out by these functions,
// the exported genl_builder_* calls, build_request's flat requests and the
// channel's family request alike; they are inline so that a request of
// known sizes folds into a few fixed moves where it is built.
#ifndef BEEPERKIT_GENL_INTERNAL_BUILDER_H
#define BEEPERKIT_GENL_INTERNAL_BUILDER_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "genl/channel.h"
#include "genl/internal/wire.h"

namespace genl {

namespace builder_rule {

// The largest request a builder lays out: its nest handles are ints.
constexpr size_t MAX_CAPACITY = INT32_MAX;
// The largest payload whose nla_len, header included, fits 16 bits.
constexpr size_t MAX_PAYLOAD = UINT16_MAX - ATTR_HEADER_SIZE;

// The builder fails for `error` unless it failed before, and stays so.
inline int fail(genl_builder *b, int error)
{
    if (b->error == 0) {
        b->error = error;
    }
    errno = b->error;
    return -1;
}

inline bool room_for(const genl_builder &b, uint32_t bytes)
{
    return bytes <= b.capacity - b.len;
}

inline void write_attr_header(uint8_t *at, uint16_t nla_len, uint16_t type)
{
    nlattr header;
    header.nla_len = nla_len;
    header.nla_type = type;
    std::memcpy(at, &header, sizeof header);
}

} // namespace builder_rule

// The builder's calls, which the public functions of the same names wrap:
// the library's own callers call these, not the exported symbols.
inline int builder_init(genl_builder *b, void *buf, size_t size)
{
    *b = genl_builder{static_cast<uint8_t *>(buf), 0, 0, 0, 0, {0, 0, 0, 0}};
    if (size < ATTRS_OFFSET) {
        return builder_rule::fail(b, EMSGSIZE);
    }
    if (buf == nullptr) {
        return builder_rule::fail(b, EINVAL);
    }
    // The headers are written when the request is finished: a request that
    // never fits leaves the start of the buffer as it was.
    b->capacity = static_cast<uint32_t>(
        size < builder_rule::MAX_CAPACITY ? size : builder_rule::MAX_CAPACITY);
    b->len = ATTRS_OFFSET;
    return 0;
}

inline int builder_put(genl_builder *b, uint16_t type, const void *data, size_t len)
{
    if (b->error != 0) {
        return builder_rule::fail(b, b->error);
    }
    if (data == nullptr && len > 0) {
        return builder_rule::fail(b, EINVAL);
    }
    if (len > builder_rule::MAX_PAYLOAD) {
        return builder_rule::fail(b, EMSGSIZE);
    }
    const auto nla_len = static_cast<uint16_t>(ATTR_HEADER_SIZE + len);
    const uint32_t stride = attr_stride(nla_len);
    if (!builder_rule::room_for(*b, stride)) {
        return builder_rule::fail(b, EMSGSIZE);
    }
    uint8_t *at = b->buf + b->len;
    builder_rule::write_attr_header(at, nla_len, type);
    if (len > 0) {
        std::memcpy(at + ATTR_HEADER_SIZE, data, len);
    }
    std::memset(at + nla_len, 0, stride - nla_len);
    b->len += stride;
    return 0;
}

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
inline uint32_t finish_request(genl_builder *b, uint16_t family_id, uint8_t command, uint32_t seq,
                               uint16_t flags)
{
    if (b->error == 0 && b->open_nest != 0) {
        builder_rule::fail(b, EINVAL);
    }
    if (b->error != 0) {
        errno = b->error;
        return 0;
    }
    nlmsghdr header;
    header.nlmsg_len = b->len;
    header.nlmsg_type = family_id;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = seq;
    header.nlmsg_pid = 0; // the kernel fills in the sender's port
    std::memcpy(b->buf, &header, sizeof header);
    genlmsghdr genl_header;
    genl_header.cmd = command;
    genl_header.version = 1;
    genl_header.reserved = 0;
    std::memcpy(b->buf + NETLINK_HEADER_SIZE, &genl_header, sizeof genl_header);
    return b->len;
}

// Lays out a request of `command` to `family_id` with `attr_count`
// attributes in `buf` (`size` bytes), flags NLM_F_REQUEST | NLM_F_ACK when
// `ack`, through the builder. Returns its length, or 0 with errno
// EMSGSIZE when it does not fit `size` bytes or an attribute's 16-bit
// length, EINVAL for an attribute with data NULL and a length above 0.
inline uint32_t build_request(uint8_t *buf, size_t size, uint16_t family_id, uint8_t command,
                              uint32_t seq, bool ack, const genl_attr_out *attrs, size_t attr_count)
{
    genl_builder request;
    builder_init(&request, buf, size);
    for (size_t i = 0; i < attr_count; ++i) {
        builder_put(&request, attrs[i].type, attrs[i].data, attrs[i].len);
    }
    return finish_request(&request, family_id, command, seq,
                          static_cast<uint16_t>(NLM_F_REQUEST | (ack ? NLM_F_ACK : 0)));
}

// The controller's request for the family `name` (`name_size` bytes, its
// terminator included), without acknowledgement: build_request's layout of
// CTRL_CMD_GETFAMILY with that one attribute. Returns its length, or 0 with
// errno as build_request.
inline uint32_t build_family_request(uint8_t *buf, size_t size, uint32_t seq, const char *name,
                                     size_t name_size)
{
    genl_builder request;
    builder_init(&request, buf, size);
    builder_put(&request, CTRL_ATTR_FAMILY_NAME, name, name_size);
    return finish_request(&request, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, seq, NLM_F_REQUEST);
}

} // namespace genl

#endif
