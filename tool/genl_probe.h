// The pure part of beeperkit-genl: what a controller message of any size
// says of its family, and the library's verdicts put into words. No system
// calls here, so that it can be tested on plain bytes.
#ifndef BEEPERKIT_TOOL_GENL_PROBE_H
#define BEEPERKIT_TOOL_GENL_PROBE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "genl/channel.h"
#include "genl/internal/genl_message.h"

namespace probe {

// Groups listed by name and id; a family with more has them counted.
constexpr uint32_t MAX_LISTED_GROUPS = 32;

struct group_info {
    const char *name; // inside the message; "?" when absent or not terminated there
    uint32_t id;
    bool has_id; // a whole id was found; id is 0 otherwise
};

// A family as its controller message says, read by type over the whole
// message with the library's walk, independently of the positions that
// genl_resolve_family reads.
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
// `error` is the controller's error number for an error message, worded as
// describe_controller_error words it for no name.
void describe_reply_refusal(const reply_view &view, int error, char *text, size_t size);

// The error number of the controller's NLMSG_ERROR message of `len` bytes
// (0 for an acknowledgement, or one too short to say); -1 when the message
// is not an error message.
int controller_error(const uint8_t *msg, size_t len);

// The controller's error for a request for `asked` (nullptr when the name is
// not known here), in words, into `text` (always terminated): the library's
// words, which genl_open_error_text shares.
void describe_controller_error(int error, const char *asked, char *text, size_t size);

// Why genl_channel_open could not open a channel to `family` (its first
// group), in words: genl_open_error_text's.
void describe_open_error(const genl_open_error &why, const char *family, char *text, size_t size);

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

// The same `width`-byte number (1, 2, 4 or 8) read as two's complement.
int64_t signed_reading(uint64_t value, size_t width);

} // namespace probe

#endif
