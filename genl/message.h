// Pure message logic of the generic netlink client: no system calls, only
// received bytes (a record, or any 4-byte aligned buffer) and their count, so
// that it can be tested and fuzzed on plain bytes.
#ifndef BEEPERKIT_GENL_MESSAGE_H
#define BEEPERKIT_GENL_MESSAGE_H

#include <cstddef>
#include <cstdint>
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

// The one address the client uses: the kernel as a destination, or "let the
// kernel choose the port id" as a bind address.
sockaddr_nl netlink_kernel_address();

inline const uint8_t *bytes_of(const genl_msg &msg)
{
    return reinterpret_cast<const uint8_t *>(&msg);
}

// True when `received` bytes at `msg` hold a whole message: at least a
// netlink header, and an nlmsg_len from 16 up to the received count.
bool envelope_ok(const uint8_t *msg, ssize_t received);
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
struct attr_ref {
    uint32_t offset;
    uint16_t len;
    uint16_t type;
};

enum class walk_result { attribute, end, malformed };

// A walk over the `size` bytes at `offset` from the base.
constexpr attr_walk walk_area(uint32_t offset, uint32_t size)
{
    return attr_walk{offset, static_cast<int32_t>(size)};
}

// Starts a walk at attribute 0 of a message that passed envelope_ok.
attr_walk walk_start(const uint8_t *msg);
inline attr_walk walk_start(const genl_msg &msg)
{
    return walk_start(bytes_of(msg));
}

// Reads the attribute at the walk's position into *attr and steps past it.
// `end` when the attribute area is used up; `malformed` when the attribute's
// header or its nla_len does not fit the rest of the area, or nla_len is
// below the header's size (so a zero length never stalls a walk).
walk_result walk_next(const uint8_t *base, attr_walk *walk, attr_ref *attr);
inline walk_result walk_next(const genl_msg &msg, attr_walk *walk, attr_ref *attr)
{
    return walk_next(bytes_of(msg), walk, attr);
}

// Writes the controller's family request for `family_name`, every byte of it
// that is sent. Returns its nlmsg_len, or 0 (nothing written) for a name
// longer than MAX_FAMILY_NAME.
uint32_t build_family_request(genl_msg *request, const char *family_name, uint32_t port_id);

// What a controller reply gave.
struct family_reply {
    int32_t family_id;   // 0 when attribute 1 is not the family id
    bool group_id_found; // the group id was read, even if the reply was refused after it
    uint32_t group_id;
    uint32_t name_offset; // the group name in the message, its zero included
    uint32_t name_size;
};

// Why a controller reply is accepted or refused, in the order the reader
// meets the reasons.
enum class reply_verdict : uint8_t {
    accepted,
    not_a_message,           // fewer than 16 bytes, or an nlmsg_len below 16
    cut,                     // nlmsg_len above the received count: longer than arrived
    error_message,           // NLMSG_ERROR: the controller refused the request
    no_attributes,           // nlmsg_len of 20 or less
    other_command,           // cmd is not CTRL_CMD_NEWFAMILY
    too_few_attributes,      // fewer than the five attributes before the groups
    malformed_attribute,     // an nla_len below 4 or past the message, at `position` (or the
                             // group name's, inside the groups nest at `position`)
    short_family_id,         // the family id attribute holds fewer than 2 bytes
    groups_not_searched,     // a groups nest only at `position`, before position 5
    no_groups,               // no multicast-group nest at all
    no_group_id,             // the first group entry does not begin with a whole group id
    no_group_name,           // the attribute after the group id is not the group name
    group_name_unterminated, // the name does not end within its payload, the message and
                             // GENL_NAMSIZ
};

struct reply_check {
    reply_verdict verdict;
    // The groups nest's position when accepted or refused inside it; the
    // malformed attribute's, or the nest's that is not searched; else -1.
    int32_t position;
};

// Reads a controller family reply of any size (`received` bytes at `reply`,
// 4-byte aligned) by position, as read_family_reply does, and says why it is
// refused. *out is set as read_family_reply sets it.
reply_check check_family_reply(const uint8_t *reply, ssize_t received, family_reply *out);
inline reply_check check_family_reply(const genl_msg &reply, ssize_t received, family_reply *out)
{
    return check_family_reply(bytes_of(reply), received, out);
}

// Reads a controller family reply by position. Returns true when it is
// accepted; *out then holds all of it. On false, out->group_id_found tells
// whether the refusal came after the group id was read.
bool read_family_reply(const uint8_t *reply, ssize_t received, family_reply *out);
inline bool read_family_reply(const genl_msg &reply, ssize_t received, family_reply *out)
{
    return read_family_reply(bytes_of(reply), received, out);
}

// Where an accepted driver message holds one attribute's payload.
struct attr_span {
    uint16_t offset;
    uint16_t size;
};

// Why a driver message is accepted or refused, in the order of the checks.
enum class message_verdict : uint8_t {
    accepted,
    cut_short,           // fewer bytes arrived than nlmsg_len, or than the headers and cmd
    bad_length,          // nlmsg_len below the netlink header's 16 bytes
    other_family,        // nlmsg_type is not the family id asked for
    other_command,       // cmd is not the command asked for
    malformed_attribute, // an nla_len below 4 or past the message, at position `count`
    attribute_count,     // `count` attributes where another number was asked
};

struct message_check {
    message_verdict verdict;
    int32_t count; // attributes walked: all of them, or up to the malformed one
};

// Checks a received driver message as accept_driver_message does and says
// why it is refused; spans as there, written for the first attr_count
// attributes walked.
message_check check_driver_message(const genl_msg &msg, ssize_t received, int32_t family_id,
                                   int32_t command, int32_t attr_count, attr_span *spans);

// Accepts a received driver message of `family_id` and `command` holding
// exactly `attr_count` attributes; spans[0..attr_count) then locate their
// payloads. `spans` has room for MAX_ATTRS entries.
bool accept_driver_message(const genl_msg &msg, ssize_t received, int32_t family_id,
                           int32_t command, int32_t attr_count, attr_span *spans);

// Copies one attribute payload of an accepted message to `dest`; nothing for an empty one.
void copy_attr_payload(const genl_msg &msg, attr_span span, void *dest);

} // namespace genl

#endif
