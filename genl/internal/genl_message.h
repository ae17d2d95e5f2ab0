// Internal to the library: the readers of genl/genl.h's functions, the rules
// that interface keeps alone. The family request and the controller's reply
// read by position, and the driver message accepted by count; pure functions
// over a record (or any 4-byte aligned buffer) and its received count, over
// the wire rules of genl/internal/wire.h.
#ifndef BEEPERKIT_GENL_INTERNAL_GENL_MESSAGE_H
#define BEEPERKIT_GENL_INTERNAL_GENL_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

#include "genl/genl.h"
#include "genl/internal/wire.h"

namespace genl {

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
// why it is refused; attributes as there, written for the first attr_count
// attributes walked.
message_check check_driver_message(const genl_msg &msg, ssize_t received, int32_t family_id,
                                   int32_t command, int32_t attr_count, attr_ref *spans);

// Accepts a received driver message of `family_id` and `command` holding
// exactly `attr_count` attributes; spans[0..attr_count) are then those
// attributes. `spans` has room for MAX_ATTRS entries.
inline bool accept_driver_message(const genl_msg &msg, ssize_t received, int32_t family_id,
                                  int32_t command, int32_t attr_count, attr_ref *spans)
{
    return check_driver_message(msg, received, family_id, command, attr_count, spans).verdict ==
           message_verdict::accepted;
}

// Copies one attribute payload of an accepted message to `dest`; nothing for an empty one.
inline void copy_attr_payload(const genl_msg &msg, const attr_ref &span, void *dest)
{
    if (span.len > ATTR_HEADER_SIZE) {
        std::memcpy(dest, bytes_of(msg) + payload_offset(span), payload_size(span));
    }
}

} // namespace genl

#endif
