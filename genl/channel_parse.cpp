#include "genl/internal/channel_parse.h"

#include <cerrno>
#include <cstring>

#include "genl/internal/builder.h"
#include "genl/internal/wire.h"

namespace genl {

namespace {

// A datagram refused for `why`.
datagram_use refused(genl_event *event, genl_refusal why)
{
    event->kind = GENL_EVENT_REFUSED;
    event->refusal = why;
    return datagram_use::event;
}

// A controller message on the subscribed socket: the family's own removal
// (its name and its current id) or return (its name) is the caller's
// business; every other notice is passed over. Out of line: a driver
// message, the common datagram, does not pay for its code.
[[gnu::noinline]] datagram_use read_notice(const uint8_t *buf, uint32_t len,
                                           const channel_view &channel, genl_event *event)
{
    const uint8_t cmd = buf[NETLINK_HEADER_SIZE];
    if (cmd != CTRL_CMD_NEWFAMILY && cmd != CTRL_CMD_DELFAMILY) {
        return datagram_use::skip;
    }
    genl_attr ctrl[CTRL_ATTR_MAX + 1];
    if (!read_attr_table(buf, ATTRS_OFFSET, len - ATTRS_OFFSET, ctrl, CTRL_ATTR_MAX + 1)) {
        return refused(event, GENL_REFUSAL_MALFORMED_ATTRIBUTE);
    }
    const char *name = attr_string(&ctrl[CTRL_ATTR_FAMILY_NAME]);
    if (name == nullptr || std::strcmp(name, channel.family_name) != 0) {
        return datagram_use::skip;
    }
    uint16_t id = 0;
    const bool has_id = attr_exact(&ctrl[CTRL_ATTR_FAMILY_ID], &id) == 0;
    if (cmd == CTRL_CMD_DELFAMILY) {
        // Matched by id too: after two quick reloads the removal of the id
        // that the channel already left behind may come after its return.
        if (has_id && id != channel.family_id) {
            return datagram_use::skip;
        }
        event->kind = GENL_EVENT_FAMILY_REMOVED;
        event->family_id = channel.family_id;
        return datagram_use::event;
    }
    if (!has_id) {
        return refused(event, GENL_REFUSAL_MALFORMED_ATTRIBUTE);
    }
    event->kind = GENL_EVENT_FAMILY_ADDED;
    event->family_id = id;
    return datagram_use::event;
}

} // namespace

namespace {

// A group entry as the family reader takes it: both its id and its name.
struct named_group {
    uint32_t id;
    const char *name; // inside the message, terminated
    uint32_t name_len;
};

// Reads the group entry `entry` by read_group_entry's rules, walking for the
// two types it needs: true when the entry walks cleanly, its last id is 4
// bytes and its last name ends within its payload and within the caller's
// GENL_NAMSIZ bytes; the terminator found once gives the name's length.
bool read_named_group(const uint8_t *msg, const attr_ref &entry, named_group *out)
{
    attr_walk walk = walk_payload(entry);
    attr_ref attr;
    attr_ref id{0, 0, 0};
    attr_ref name{0, 0, 0};
    walk_result step;
    while ((step = walk_next(msg, &walk, &attr)) == walk_result::attribute) {
        const auto type = static_cast<uint16_t>(attr.type & NLA_TYPE_MASK);
        if (type == CTRL_ATTR_MCAST_GRP_ID) {
            id = attr;
        } else if (type == CTRL_ATTR_MCAST_GRP_NAME) {
            name = attr;
        }
    }
    // An attribute's nla_len is at least its header, so 0 says "none".
    if (step == walk_result::malformed || id.len == 0 || payload_size(id) != sizeof out->id ||
        name.len == 0) {
        return false;
    }
    const auto *text = reinterpret_cast<const char *>(msg + payload_offset(name));
    const auto *end = static_cast<const char *>(std::memchr(text, '\0', payload_size(name)));
    if (end == nullptr || end - text >= static_cast<ptrdiff_t>(GENL_NAMSIZ)) {
        return false;
    }
    out->id = load_u32(msg + payload_offset(id));
    out->name = text;
    out->name_len = static_cast<uint32_t>(end - text);
    return true;
}

} // namespace

// Flattened, as are the readers below: the walk inlined into the loop that
// reads it, which a receive and an open each spend most of their
// instructions in (BENCHMARKS.md has the counts).
[[gnu::flatten]] bool read_attr_table(const uint8_t *base, uint32_t offset, uint32_t size,
                                      genl_attr *table, size_t table_size)
{
    clear_table(table, table_size);
    return fill_attr_table(base, offset, size, table, table_size);
}

[[gnu::flatten]] genl_reply_reason read_family_by_type(const uint8_t *msg, ssize_t received,
                                                       const char *group_name, family_found *out)
{
    *out = family_found{0, false, false, 0, nullptr, 0};
    if (received < static_cast<ssize_t>(NETLINK_HEADER_SIZE)) {
        return GENL_REPLY_NOT_A_MESSAGE;
    }
    const nlmsghdr header = header_of(msg);
    if (header.nlmsg_len < NETLINK_HEADER_SIZE) {
        return GENL_REPLY_NOT_A_MESSAGE;
    }
    if (header.nlmsg_len > static_cast<size_t>(received)) {
        return GENL_REPLY_CUT;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
        return GENL_REPLY_ERROR;
    }
    if (header.nlmsg_len < ATTRS_OFFSET) {
        return GENL_REPLY_NOT_A_MESSAGE;
    }
    if (msg[NETLINK_HEADER_SIZE] != CTRL_CMD_NEWFAMILY) {
        return GENL_REPLY_OTHER_COMMAND;
    }
    // Only two types are read: the walk keeps the last of each, as
    // read_attr_table's table would, without a table to clear and fill.
    attr_walk walk = walk_area(ATTRS_OFFSET, header.nlmsg_len - ATTRS_OFFSET);
    attr_ref attr;
    attr_ref id{0, 0, 0};
    attr_ref groups{0, 0, 0};
    walk_result top;
    while ((top = walk_next(msg, &walk, &attr)) == walk_result::attribute) {
        const auto type = static_cast<uint16_t>(attr.type & NLA_TYPE_MASK);
        if (type == CTRL_ATTR_FAMILY_ID) {
            id = attr;
        } else if (type == CTRL_ATTR_MCAST_GROUPS) {
            groups = attr;
        }
    }
    if (top == walk_result::malformed) {
        return GENL_REPLY_MALFORMED_ATTRIBUTE;
    }
    // An attribute's nla_len is at least its header, so 0 says "none".
    if (id.len == 0 || payload_size(id) != sizeof out->family_id) {
        return GENL_REPLY_NO_FAMILY_ID;
    }
    out->family_id = load_u16(msg + payload_offset(id));
    if (groups.len == 0) {
        return GENL_REPLY_OK;
    }
    walk = walk_payload(groups);
    attr_ref entry;
    walk_result step;
    while ((step = walk_next(msg, &walk, &entry)) == walk_result::attribute) {
        named_group group;
        if (!read_named_group(msg, entry, &group)) {
            return GENL_REPLY_MALFORMED_GROUP;
        }
        out->has_groups = true;
        if (group_name == nullptr || std::strcmp(group.name, group_name) == 0) {
            out->group_found = true;
            out->group_id = group.id;
            out->group_name = group.name;
            out->group_name_len = group.name_len;
            return GENL_REPLY_OK;
        }
    }
    return step == walk_result::malformed ? GENL_REPLY_MALFORMED_GROUP : GENL_REPLY_OK;
}

void read_group_entry(const uint8_t *msg, const attr_ref &entry, group_entry *out)
{
    genl_attr group[CTRL_ATTR_MCAST_GRP_MAX + 1];
    out->well_formed = read_attr_table(msg, payload_offset(entry), payload_size(entry), group,
                                       CTRL_ATTR_MCAST_GRP_MAX + 1);
    out->has_id = attr_exact(&group[CTRL_ATTR_MCAST_GRP_ID], &out->id) == 0;
    if (!out->has_id) {
        out->id = 0;
    }
    out->name = attr_string(&group[CTRL_ATTR_MCAST_GRP_NAME]);
}

int error_of(const uint8_t *msg, ssize_t received)
{
    if (received < static_cast<ssize_t>(NETLINK_HEADER_SIZE + sizeof(int32_t)) ||
        header_of(msg).nlmsg_len < NETLINK_HEADER_SIZE + sizeof(int32_t)) {
        return EPROTO;
    }
    const auto error = load<int32_t>(msg + NETLINK_HEADER_SIZE);
    // The kernel sends a negated errno; anything else is no error number.
    return error <= 0 && error >= -4095 ? -error : EPROTO;
}

[[gnu::flatten]] datagram_use read_datagram(const uint8_t *buf, ssize_t received, size_t length,
                                            size_t buf_size, const channel_view &channel,
                                            genl_attr *table, size_t table_size, genl_event *event)
{
    clear_table(table, table_size);
    event->kind = GENL_EVENT_REFUSED;
    event->refusal = GENL_REFUSAL_NONE;
    event->command = 0;
    event->family_id = channel.family_id;
    event->length = static_cast<uint32_t>(length);
    if (length > buf_size) {
        return refused(event, GENL_REFUSAL_TOO_LARGE);
    }
    if (!envelope_ok(buf, received)) {
        return refused(event, GENL_REFUSAL_CUT);
    }
    const nlmsghdr header = header_of(buf);
    if (header.nlmsg_type == NLMSG_ERROR) {
        return refused(event, GENL_REFUSAL_ERROR);
    }
    const bool from_controller =
        header.nlmsg_type == GENL_ID_CTRL && channel.family_id != GENL_ID_CTRL;
    if (!from_controller && header.nlmsg_type != channel.family_id) {
        return refused(event, GENL_REFUSAL_OTHER_FAMILY);
    }
    if (from_controller) {
        if (header.nlmsg_len < ATTRS_OFFSET) {
            return refused(event, GENL_REFUSAL_CUT);
        }
        return read_notice(buf, header.nlmsg_len, channel, event);
    }
    // The table was cleared on the way in.
    read_family_message(buf, header.nlmsg_len, table, table_size, event);
    return datagram_use::event;
}

bool read_controller_notice(const uint8_t *buf, ssize_t received, genl_attr *table,
                            size_t table_size, genl_event *event)
{
    if (!envelope_ok(buf, received)) {
        return false;
    }
    const nlmsghdr header = header_of(buf);
    if (header.nlmsg_type != GENL_ID_CTRL || header.nlmsg_len < ATTRS_OFFSET) {
        return false;
    }
    const uint32_t size = header.nlmsg_len - ATTRS_OFFSET;
    genl_attr ctrl[CTRL_ATTR_FAMILY_ID + 1];
    if (!read_attr_table(buf, ATTRS_OFFSET, size, ctrl, CTRL_ATTR_FAMILY_ID + 1) ||
        !read_attr_table(buf, ATTRS_OFFSET, size, table, table_size)) {
        clear_table(table, table_size);
        refused(event, GENL_REFUSAL_MALFORMED_ATTRIBUTE);
        return true;
    }
    uint16_t id = 0;
    attr_exact(&ctrl[CTRL_ATTR_FAMILY_ID], &id);
    event->kind = GENL_EVENT_CONTROLLER_NOTICE;
    event->refusal = GENL_REFUSAL_NONE;
    event->command = buf[NETLINK_HEADER_SIZE];
    event->family_id = id;
    return true;
}

namespace {

// Where the attributes of an extended acknowledgement start in its
// NLMSG_ERROR message of `len` bytes: after the error and the request's
// header, and after the rest of the request unless the kernel capped it.
// 0 when the message holds no attributes (NLM_F_ACK_TLVS not set) or cannot.
uint32_t ext_ack_attrs(const uint8_t *msg, uint32_t len)
{
    const nlmsghdr header = header_of(msg);
    constexpr uint32_t fixed = NETLINK_HEADER_SIZE + sizeof(nlmsgerr);
    if ((header.nlmsg_flags & NLM_F_ACK_TLVS) == 0 || len < fixed) {
        return 0;
    }
    if ((header.nlmsg_flags & NLM_F_CAPPED) != 0) {
        return fixed;
    }
    const uint32_t request_len = load_u32(msg + NETLINK_HEADER_SIZE + sizeof(int32_t));
    if (request_len < NETLINK_HEADER_SIZE || request_len > len) {
        return 0;
    }
    const uint32_t at = fixed + NLMSG_ALIGN(request_len - NETLINK_HEADER_SIZE);
    return at <= len ? at : 0;
}

} // namespace

void read_ext_ack(const uint8_t *msg, ssize_t received, genl_ack *ack)
{
    genl_ack got{ack->size, error_of(msg, received), 0, 0, nullptr, 0, 0};
    if (envelope_ok(msg, received)) {
        const uint32_t len = header_of(msg).nlmsg_len;
        const uint32_t at = ext_ack_attrs(msg, len);
        genl_attr words[NLMSGERR_ATTR_MAX + 1];
        if (at != 0 && read_attr_table(msg, at, len - at, words, NLMSGERR_ATTR_MAX + 1)) {
            got.message = attr_string(&words[NLMSGERR_ATTR_MSG]);
            got.flags |= got.message != nullptr ? GENL_ACK_MESSAGE : 0;
            got.flags |=
                attr_exact(&words[NLMSGERR_ATTR_OFFS], &got.offset) == 0 ? GENL_ACK_OFFSET : 0;
            got.flags |= attr_exact(&words[NLMSGERR_ATTR_MISS_TYPE], &got.missing_type) == 0
                             ? GENL_ACK_MISSING_TYPE
                             : 0;
            got.flags |= attr_exact(&words[NLMSGERR_ATTR_MISS_NEST], &got.missing_nest) == 0
                             ? GENL_ACK_MISSING_NEST
                             : 0;
        }
    }
    copy_filled(ack, got);
}

answer_kind read_answer(const uint8_t *msg, ssize_t received, uint32_t seq, uint32_t port,
                        int *error)
{
    // A reply cut by a small buffer is still known by its header.
    if (received < static_cast<ssize_t>(NETLINK_HEADER_SIZE)) {
        return answer_kind::other;
    }
    const nlmsghdr header = header_of(msg);
    if (header.nlmsg_seq != seq || header.nlmsg_pid != port) {
        return answer_kind::other;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
        *error = error_of(msg, received);
        return *error == 0 ? answer_kind::ack : answer_kind::error;
    }
    // NLMSG_NOOP, NLMSG_DONE, NLMSG_OVERRUN answer nothing here.
    return header.nlmsg_type < NLMSG_MIN_TYPE ? answer_kind::other : answer_kind::reply;
}

} // namespace genl
