// The pure part of beeperkit-genl: what a controller message of any size
// says of its family, the library's verdicts put into words, the kernel's
// policies read and a message's attributes shown, nests and all. No system
// calls here, so that it can be tested on plain bytes. The verdicts are the
// library's own readers', so this part alone uses its internal headers.
#ifndef BEEPERKIT_TOOL_GENL_PROBE_H
#define BEEPERKIT_TOOL_GENL_PROBE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "genl/channel.h"
#include "genl/internal/genl_message.h"

namespace probe {

// The longest family name that genl_resolve_family's request holds.
constexpr size_t MAX_FAMILY_NAME = genl::MAX_FAMILY_NAME;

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

// The group named `name` among those listed in `family`, or nullptr.
const group_info *find_group(const family_info &family, const char *name);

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

// Whether genl_open_channel takes the reply, and its first group then.
bool reply_accepted(const reply_view &view);
group_info first_group(const reply_view &view);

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

// The most attributes a driver message is judged for.
constexpr int32_t MAX_JUDGED_ATTRS = genl::MAX_ATTRS;

// Whether genl_receive called with `family_id`, `command` and `attr_count`
// accepts the message of which `received` bytes are in `msg` (a datagram of
// `datagram` bytes), and if not why, in words, into `why`.
bool judge_message(const genl_msg &msg, ssize_t datagram, ssize_t received, int32_t family_id,
                   int32_t command, int32_t attr_count, char *why, size_t size);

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

// ---- Nests -------------------------------------------------------------------
//
// An attribute is shown as a nest when it says so (NLA_F_NESTED), when the
// kernel's policy of its family says so (the controller's CTRL_CMD_GETPOLICY
// dump), or for the controller's own lists, which its policy does not
// describe; else as bytes.

// A policy index that is none.
constexpr uint32_t NO_POLICY = UINT32_MAX;
// Nested attributes kept of a family's policies; a family with more has the
// rest shown flat unless they carry NLA_F_NESTED.
constexpr uint32_t MAX_POLICY_NESTS = 256;
// Nests deeper than this are shown as bytes.
constexpr int MAX_NEST_DEPTH = 16;

// An attribute that one of the family's policies declares nested.
struct policy_nest {
    uint32_t policy; // the policy it belongs to
    uint16_t type;   // its type there
    bool array;      // NL_ATTR_TYPE_NESTED_ARRAY: a list of nests, each under `inner`
    uint32_t inner;  // the policy of what it holds; NO_POLICY when none is given
};

// What the policy dump said of a family: each command's policies, and the
// nested attributes of every policy.
struct family_policy {
    uint32_t do_policy[256]; // by command; NO_POLICY when it has none
    uint32_t dump_policy[256];
    uint32_t nest_count; // kept in nests[], at most MAX_POLICY_NESTS
    bool nests_lost;     // more than MAX_POLICY_NESTS were declared
    policy_nest nests[MAX_POLICY_NESTS];
};

// A policy that knows nothing: every command without policies.
void clear_policy(family_policy *policy);

// Takes what one message of the controller's CTRL_CMD_GETPOLICY dump (`len`
// bytes at `msg`, 4-byte aligned) says into *policy. Returns false, with
// nothing taken, when it is not such a message or its attributes are
// malformed.
bool read_policy_message(const uint8_t *msg, size_t len, family_policy *policy);

// How the attributes of a message are to be shown.
struct attr_layout {
    const family_policy *policy; // nullptr: no policy known
    uint32_t top;                // the policy of the message's own attributes, or NO_POLICY
    bool controller;             // a message of the controller (GENL_ID_CTRL)
};

// The layout of a message of `command`: its do policy, else its dump
// policy (`dumped`: the other way round).
attr_layout layout_for(const family_policy *policy, uint16_t family_id, uint8_t command,
                       bool dumped);

// A message as listen and dump show it, without its number and newline:
// "L bytes, family F, command C, K attributes" and its attributes as
// format_attributes writes them, from `received` bytes at `msg` (4-byte
// aligned) of a datagram of `length` bytes. Its nests are laid out by the
// policy of its own command (`dumped_command` negative), or by the dump
// policy of `dumped_command`. Returns the length of the whole text, as
// snprintf does; `text` always terminated when `size` is above 0.
size_t format_message(const uint8_t *msg, size_t received, size_t length,
                      const family_policy *policy, int dumped_command, char *text, size_t size);

// Writes the attributes of the area of `size` bytes at `area` as the probe
// shows them, each " | k: type T len L ..." with a nest's attributes inside
// "nest {...}" separated by "; ", into `text` (`text_size` bytes, always
// terminated when above 0). Returns the length of the whole text, as
// snprintf does.
size_t format_attributes(const uint8_t *area, size_t size, const attr_layout &layout, char *text,
                         size_t text_size);

} // namespace probe

#endif
