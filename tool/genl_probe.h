// The pure part of beeperkit-genl: what a controller message of any size
// says of its family, and the library's verdicts put into words. No system
// calls here, so that it can be tested on plain bytes.
#ifndef BEEPERKIT_TOOL_GENL_PROBE_H
#define BEEPERKIT_TOOL_GENL_PROBE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "genl/message.h"

namespace probe {

// Groups listed by name and id; a family with more has them counted.
constexpr uint32_t MAX_LISTED_GROUPS = 32;

struct group_info {
    const char *name; // inside the message; "?" when not terminated there
    uint32_t id;
};

// A family as its controller message says, read by type over the whole
// message, independently of the positions that the library reads.
struct family_info {
    const char *name; // inside the message; "?" when absent or not terminated
    int32_t id;       // -1 when absent
    uint32_t size;    // nlmsg_len
    uint32_t group_count;
    group_info groups[MAX_LISTED_GROUPS];
};

// Reads the family of a controller message whose `len` bytes are at `msg`
// (4-byte aligned). Returns false when it is not a family message of at
// least the two headers.
bool read_family_info(const uint8_t *msg, size_t len, family_info *out);

// The library's reading of a family reply: the first bytes of the message,
// as many as genl_resolve_family would receive (up to genl::REPLY_MAX).
struct reply_view {
    union {
        genl_msg record; // its headers
        uint8_t bytes[genl::REPLY_MAX];
    };
    ssize_t received;
    genl::family_reply parsed;
    genl::reply_check check;
};
void view_reply(const uint8_t *msg, size_t len, reply_view *out);

// Why the reply refuses a channel, in words, into `text` (always terminated).
// `error` is the controller's error number for an error message.
void describe_reply_refusal(const reply_view &view, int error, char *text, size_t size);

// Why a driver message is refused, in words: `datagram` is the datagram's
// whole length, of which `received` bytes are in `msg`.
void describe_message_refusal(const genl::message_check &check, const genl_msg &msg,
                              ssize_t datagram, ssize_t received, int32_t family_id,
                              int32_t command, int32_t attr_count, char *text, size_t size);

// A walk of a received message's attributes as far as it goes and no
// further than what arrived (`received` bytes, 16 or more).
genl::attr_walk received_walk(const genl_msg &msg, ssize_t received);

// Its attributes counted with the library's walk; -1 for a malformed one.
int count_attributes(const genl_msg &msg, ssize_t received);

// The payload of `len` bytes as a number, for the widths that hold one (1,
// 2, 4 and 8 bytes, host order). Returns false for any other width.
bool payload_number(const uint8_t *payload, size_t len, uint64_t *value);

} // namespace probe

#endif
