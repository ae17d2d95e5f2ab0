// Internal to the library. Pure logic of the daemon channel (genl/channel.h): attributes read by
// type, the controller's family message read by type, what a received datagram is, the request and
// the answer that matches it. No system calls: every function works on received bytes and their
// count, so that it is tested and fuzzed on plain bytes.
#ifndef BEEPERKIT_GENL_INTERNAL_CHANNEL_PARSE_H
#define BEEPERKIT_GENL_INTERNAL_CHANNEL_PARSE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

#include "genl/channel.h"
#include "genl/internal/wire.h"

namespace genl {

// The typed reads of a table's attribute, for genl_attr_u8 ... genl_attr_string
// and for the channel's own readers alike: 0 with *value when the payload is
// exactly the value's size, -1 (nothing written) otherwise.
template <typename T> inline int attr_exact(const genl_attr *attr, T *value)
{
    if (attr == nullptr || attr->data == nullptr || attr->len != sizeof(T)) {
        return -1;
    }
    *value = load<T>(attr->data);
    return 0;
}

// The payload as text when it ends within it, else nullptr.
inline const char *attr_string(const genl_attr *attr)
{
    if (attr == nullptr || attr->data == nullptr || attr->len == 0) {
        return nullptr;
    }
    // The kernel ends its strings with their payload: that byte first, the
    // search through the payload only when it is not the terminator.
    if (attr->data[attr->len - 1] != '\0' &&
        std::memchr(attr->data, '\0', attr->len - 1U) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const char *>(attr->data);
}

// Clears table[0..table_size): every entry {NULL, 0}.
inline void clear_table(genl_attr *table, size_t table_size)
{
    // Each entry whole, its padding with it: one store an entry where the
    // two fields took two.
    for (genl_attr *entry = table, *end = table + table_size; entry != end; ++entry) {
        std::memset(entry, 0, sizeof *entry);
    }
}

// Fills the table, already cleared, from the attributes of the area; as
// read_attr_table otherwise. Inline: the cursor's nests and the dumps call
// it on their hot paths.
inline bool fill_attr_table(const uint8_t *base, uint32_t offset, uint32_t size, genl_attr *table,
                            size_t table_size)
{
    attr_walk walk = walk_area(offset, size);
    attr_ref attr;
    walk_result step;
    while ((step = walk_next(base, &walk, &attr)) == walk_result::attribute) {
        const auto type = static_cast<uint16_t>(attr.type & NLA_TYPE_MASK);
        if (type < table_size) {
            table[type].data = base + payload_offset(attr);
            table[type].len = static_cast<uint16_t>(payload_size(attr));
        }
    }
    if (step == walk_result::malformed) {
        clear_table(table, table_size);
        return false;
    }
    return true;
}

// Clears table[0..table_size) and fills it from the attributes in the `size`
// bytes at `offset` from `base`: table[type] for each type below table_size,
// flag bits masked off, the last of a type winning. Returns false (the table
// then cleared) when an attribute's length is below 4 or reaches past the
// area, or the area ends in 1 to 3 stray bytes.
bool read_attr_table(const uint8_t *base, uint32_t offset, uint32_t size, genl_attr *table,
                     size_t table_size);

// One entry of a controller's groups nest, read by type with
// read_attr_table's rules.
struct group_entry {
    bool well_formed; // its attributes walked cleanly (else nothing below was found)
    bool has_id;      // a group id of exactly 4 bytes; id is 0 otherwise
    uint32_t id;
    const char *name; // inside the message, terminated within its payload; or nullptr
};

// Reads the group entry `entry`, an attribute of the groups nest in `msg`.
// What is missing is said in *out; it never fails.
void read_group_entry(const uint8_t *msg, const attr_ref &entry, group_entry *out);

// What the controller says of a family, read by type.
struct family_found {
    uint16_t family_id;
    bool has_groups;  // the family has at least one multicast group
    bool group_found; // the group asked for (or the first)
    uint32_t group_id;
    const char *group_name;  // inside the message, terminated; nullptr unless group_found
    uint32_t group_name_len; // its length, below GENL_NAMSIZ; 0 unless group_found
};

// Reads a controller family message (`received` bytes at `msg`, 4-byte
// aligned) and looks for its group `group_name` (nullptr: the first).
// Returns GENL_REPLY_OK when the message is a sound family message, whether
// or not the group was found (see out->group_found).
genl_reply_reason read_family_by_type(const uint8_t *msg, ssize_t received, const char *group_name,
                                      family_found *out);

// Copies `size` bytes, 1 to GENL_NAMSIZ, from `from` to `to`: a name and its
// terminator, in a few fixed-size moves where a copy of any length would
// take a loop.
inline void copy_name(void *to, const void *from, size_t size)
{
    auto *out = static_cast<uint8_t *>(to);
    const auto *in = static_cast<const uint8_t *>(from);
    if (size >= 8) {
        std::memcpy(out, in, 8);
        std::memcpy(out + size - 8, in + size - 8, 8);
    } else if (size >= 4) {
        std::memcpy(out, in, 4);
        std::memcpy(out + size - 4, in + size - 4, 4);
    } else {
        out[0] = in[0];
        out[size / 2] = in[size / 2];
        out[size - 1] = in[size - 1];
    }
}

// The error number of an NLMSG_ERROR message (0 for an acknowledgement);
// EPROTO when the message is too short to hold one.
int error_of(const uint8_t *msg, ssize_t received);

// What the channel's subscribed socket is told: its family and the name the
// controller knows it by.
struct channel_view {
    uint16_t family_id;
    const char *family_name;
};

enum class datagram_use : uint8_t {
    event, // *event says what it was
    skip,  // a controller notice that is not the caller's business
};

// Reads a whole message of the channel's family, no error message, of
// `len` bytes (its nlmsg_len) at `msg` into the table, already cleared, and
// *event, whose other fields are already said: GENL_EVENT_MESSAGE with its
// command; or GENL_EVENT_REFUSED, for a message shorter than its headers
// (GENL_REFUSAL_CUT) or a malformed attribute (the table then cleared).
inline void read_family_message(const uint8_t *msg, uint32_t len, genl_attr *table,
                                size_t table_size, genl_event *event)
{
    if (len < ATTRS_OFFSET) {
        event->kind = GENL_EVENT_REFUSED;
        event->refusal = GENL_REFUSAL_CUT;
        return;
    }
    if (!fill_attr_table(msg, ATTRS_OFFSET, len - ATTRS_OFFSET, table, table_size)) {
        event->kind = GENL_EVENT_REFUSED;
        event->refusal = GENL_REFUSAL_MALFORMED_ATTRIBUTE;
        return;
    }
    event->kind = GENL_EVENT_MESSAGE;
    event->command = msg[NETLINK_HEADER_SIZE];
}

// Reads a datagram of `length` bytes of which `received` (at most buf_size)
// are at `buf`, as genl_channel_receive reports it: *event always, the table
// for a driver message (cleared otherwise).
datagram_use read_datagram(const uint8_t *buf, ssize_t received, size_t length, size_t buf_size,
                           const channel_view &channel, genl_attr *table, size_t table_size,
                           genl_event *event);

// Copies a record the library fills for the caller (genl_receive_info,
// genl_ack: `size` first) as far as the caller's `size` reaches, that field
// itself left as the caller set it.
template <typename R> inline void copy_filled(R *to, const R &from)
{
    const size_t size = to->size < sizeof(R) ? to->size : sizeof(R);
    if (size > sizeof to->size) {
        std::memcpy(reinterpret_cast<uint8_t *>(to) + sizeof to->size,
                    reinterpret_cast<const uint8_t *>(&from) + sizeof to->size,
                    size - sizeof to->size);
    }
}

// A controller notice that read_datagram passed over (`received` bytes at
// `buf`, which it found sound), as genl_channel_receive_from's
// GENL_RECEIVE_ALL_NOTICES reports it: *event of kind
// GENL_EVENT_CONTROLLER_NOTICE (or refused for a malformed attribute), the
// table by CTRL_ATTR_* type. Returns false for a datagram that is no
// controller message, which is left as read_datagram said.
bool read_controller_notice(const uint8_t *buf, ssize_t received, genl_attr *table,
                            size_t table_size, genl_event *event);

// The kernel's extended acknowledgement in the NLMSG_ERROR message of which
// `received` bytes are at `msg`: its error number, text, refused attribute's
// offset and missing attribute, into *ack as far as ack->size reaches
// (ack->size itself untouched). Words that are cut or malformed are left
// out; the error number is read as error_of reads it.
void read_ext_ack(const uint8_t *msg, ssize_t received, genl_ack *ack);

// What a datagram on the request socket is to the request `seq` from `port`,
// from its first `received` bytes (the datagram may be longer).
enum class answer_kind : uint8_t {
    other, // not an answer to this request: dropped
    reply, // the reply message
    ack,   // NLMSG_ERROR with error 0
    error, // NLMSG_ERROR with an error: *error holds it (positive)
};

answer_kind read_answer(const uint8_t *msg, ssize_t received, uint32_t seq, uint32_t port,
                        int *error);

} // namespace genl

#endif
