// Internal to the library: the netlink wire rules both interfaces read by,
// genl/genl.h's and the channel's alike. The record's constants, the
// little-endian field readers, the envelope check and the attribute walk:
// pure functions over received bytes and their count, so that they are
// tested and fuzzed on plain bytes.
#ifndef BEEPERKIT_GENL_INTERNAL_WIRE_H
#define BEEPERKIT_GENL_INTERNAL_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>

#include "genl/channel.h"
#include "genl/genl.h"

namespace genl {

// The UAPI length macros mix int and size_t; their values are taken once here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
constexpr uint32_t NETLINK_HEADER_SIZE = NLMSG_HDRLEN;
constexpr uint32_t ATTR_HEADER_SIZE = NLA_HDRLEN;
// Offset of the attribute area: both headers.
constexpr uint32_t ATTRS_OFFSET = NLMSG_HDRLEN + GENL_HDRLEN;

// Distance from an attribute's start to the next one's, in 32 bits so that
// the largest lengths round up instead of wrapping to 0.
constexpr uint32_t attr_stride(uint32_t nla_len)
{
    return NLA_ALIGN(nla_len);
}
#pragma GCC diagnostic pop

// Every attribute takes at least its header, so this many fit the record.
constexpr int32_t MAX_ATTRS = GENL_MSG_BUF_SIZE / ATTR_HEADER_SIZE;
// The longest family name whose request still fits the record.
constexpr size_t MAX_FAMILY_NAME = GENL_MSG_BUF_SIZE - ATTR_HEADER_SIZE - 1;

static_assert(ATTRS_OFFSET == 20);
static_assert(MAX_ATTRS == 64);
static_assert(MAX_FAMILY_NAME == 251);

// The kernel builds a controller family message in one buffer of
// NLMSG_DEFAULT_SIZE (ctrl_build_family_msg in net/netlink/genetlink.c):
// NLMSG_GOODSIZE, at most a page and never above 8 KiB (include/linux/netlink.h),
// less a netlink header. So a reply of any family fits GENL_REPLY_MAX.
constexpr uint32_t REPLY_MAX = GENL_REPLY_MAX;

// The field of type T at `at`, in host order. Read by copy: payloads need
// not be aligned for their type. The one reader of every field and payload.
template <typename T> inline T load(const uint8_t *at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline uint16_t load_u16(const uint8_t *at)
{
    return load<uint16_t>(at);
}

inline uint32_t load_u32(const uint8_t *at)
{
    return load<uint32_t>(at);
}

// The netlink header at `msg`, which the caller knows to be there.
inline nlmsghdr header_of(const uint8_t *msg)
{
    return load<nlmsghdr>(msg);
}

// The one address the client uses: the kernel as a destination, or "let the
// kernel choose the port id" as a bind address.
inline sockaddr_nl netlink_kernel_address()
{
    sockaddr_nl address;
    std::memset(&address, 0, sizeof address);
    address.nl_family = AF_NETLINK;
    return address;
}

inline const uint8_t *bytes_of(const genl_msg &msg)
{
    return reinterpret_cast<const uint8_t *>(&msg);
}

// True when `received` bytes at `msg` hold a whole message: at least a
// netlink header, and an nlmsg_len from 16 up to the received count.
inline bool envelope_ok(const uint8_t *msg, ssize_t received)
{
    if (received < static_cast<ssize_t>(NETLINK_HEADER_SIZE)) {
        return false;
    }
    const uint32_t len = load_u32(msg);
    return len >= NETLINK_HEADER_SIZE && len <= static_cast<size_t>(received);
}
inline bool envelope_ok(const genl_msg &msg, ssize_t received)
{
    return envelope_ok(bytes_of(msg), received);
}

// Where a walk over an attribute area stands: the offset of the current
// attribute from the walk's base (a message's first byte) and the length left
// in the area. The same walk serves a record, a reply of any size and the
// payload of a nest.
struct attr_walk {
    uint32_t offset;
    int32_t remaining;
};

// One attribute reached by the walk; offsets count from the walk's base.
// The one shape of an attribute inside the library (genl_attr is the one
// handed to callers).
struct attr_ref {
    uint32_t offset;
    uint16_t len;
    uint16_t type;
};

// Where an attribute's payload starts, from the walk's base, and its size.
constexpr uint32_t payload_offset(const attr_ref &attr)
{
    return attr.offset + ATTR_HEADER_SIZE;
}
constexpr uint32_t payload_size(const attr_ref &attr)
{
    return static_cast<uint32_t>(attr.len - ATTR_HEADER_SIZE);
}

// Reads the attribute header at `offset` from `base`, which the caller has bounded.
inline void read_attr_header(const uint8_t *base, uint32_t offset, attr_ref *attr)
{
    attr->offset = offset;
    attr->len = load_u16(base + offset);
    attr->type = load_u16(base + offset + 2);
}

enum class walk_result { attribute, end, malformed };

// A walk over the `size` bytes at `offset` from the base.
constexpr attr_walk walk_area(uint32_t offset, uint32_t size)
{
    return attr_walk{offset, static_cast<int32_t>(size)};
}

// A walk over the payload of the attribute `nest`.
constexpr attr_walk walk_payload(const attr_ref &nest)
{
    return walk_area(payload_offset(nest), payload_size(nest));
}

// Starts a walk at attribute 0 of a message that passed envelope_ok.
inline attr_walk walk_start(const uint8_t *msg)
{
    // nlmsg_len is at most the received count here, far below 2^31, so the
    // difference is exact in 32 bits.
    return attr_walk{ATTRS_OFFSET,
                     static_cast<int32_t>(load_u32(msg)) - static_cast<int32_t>(ATTRS_OFFSET)};
}
inline attr_walk walk_start(const genl_msg &msg)
{
    return walk_start(bytes_of(msg));
}

// Reads the attribute at the walk's position into *attr and steps past it.
// `end` when the attribute area is used up; `malformed` when the attribute's
// header or its nla_len does not fit the rest of the area, or nla_len is
// below the header's size (so a zero length never stalls a walk).
inline walk_result walk_next(const uint8_t *base, attr_walk *walk, attr_ref *attr)
{
    const int32_t remaining = walk->remaining;
    if (remaining <= 0) {
        return walk_result::end;
    }
    // The area ends `remaining` bytes on, so this is attr_header_at's test for
    // that end, and all that the header needs to fit.
    if (remaining < static_cast<int32_t>(ATTR_HEADER_SIZE)) {
        return walk_result::malformed;
    }
    read_attr_header(base, walk->offset, attr);
    if (attr->len < ATTR_HEADER_SIZE || attr->len > static_cast<uint32_t>(remaining)) {
        return walk_result::malformed;
    }
    const uint32_t stride = attr_stride(attr->len);
    walk->offset += stride;
    walk->remaining -= static_cast<int32_t>(stride);
    return walk_result::attribute;
}
inline walk_result walk_next(const genl_msg &msg, attr_walk *walk, attr_ref *attr)
{
    return walk_next(bytes_of(msg), walk, attr);
}

} // namespace genl

#endif
