#include "genl/internal/genl_message.h"

#include <cstring>

namespace genl {

namespace {

// True when `size` bytes from `offset` lie within the message's first `end` bytes.
bool fits(uint32_t offset, uint32_t size, uint32_t end)
{
    return offset <= end && size <= end - offset;
}

// The attribute header at `offset`, when it lies within the first `end` bytes.
bool attr_header_at(const uint8_t *msg, uint32_t offset, uint32_t end, attr_ref *attr)
{
    if (!fits(offset, ATTR_HEADER_SIZE, end)) {
        return false;
    }
    read_attr_header(msg, offset, attr);
    return true;
}

} // namespace

uint32_t build_family_request(genl_msg *request, const char *family_name, uint32_t port_id)
{
    const size_t name_len = strnlen(family_name, MAX_FAMILY_NAME + 1);
    if (name_len > MAX_FAMILY_NAME) {
        return 0;
    }
    const uint16_t attr_len = static_cast<uint16_t>(ATTR_HEADER_SIZE + name_len + 1);
    const uint32_t msg_len = ATTRS_OFFSET + attr_stride(attr_len);

    request->hdr.nlmsg_len = msg_len;
    request->hdr.nlmsg_type = GENL_ID_CTRL;
    request->hdr.nlmsg_flags = NLM_F_REQUEST;
    request->hdr.nlmsg_seq = 0;
    request->hdr.nlmsg_pid = port_id;
    request->genl.cmd = CTRL_CMD_GETFAMILY;
    request->genl.version = 1;
    request->genl.reserved = 0;

    nlattr name_header;
    name_header.nla_len = attr_len;
    name_header.nla_type = CTRL_ATTR_FAMILY_NAME;
    uint8_t *attr = request->payload;
    std::memcpy(attr, &name_header, sizeof name_header);
    std::memcpy(attr + ATTR_HEADER_SIZE, family_name, name_len);
    // The terminating zero and the padding up to the stride.
    std::memset(attr + ATTR_HEADER_SIZE + name_len, 0,
                msg_len - ATTRS_OFFSET - ATTR_HEADER_SIZE - name_len);
    return msg_len;
}

namespace {

// The multicast-group nest is searched for from this position on: the five
// before it are stepped over (only position 1, the family id, is read).
constexpr int FIRST_GROUPS_POSITION = 5;

// Reads the first group entry of the multicast-group nest at `nest`: its id,
// then its name. Offsets inside the nest are fixed; its lengths are not used.
reply_verdict read_first_group(const uint8_t *reply, uint32_t end, const attr_ref &nest,
                               family_reply *out)
{
    attr_ref id_attr;
    if (!attr_header_at(reply, nest.offset + 2 * ATTR_HEADER_SIZE, end, &id_attr) ||
        id_attr.type != CTRL_ATTR_MCAST_GRP_ID ||
        id_attr.len < ATTR_HEADER_SIZE + sizeof(uint32_t) ||
        !fits(id_attr.offset + ATTR_HEADER_SIZE, sizeof(uint32_t), end)) {
        return reply_verdict::no_group_id;
    }
    out->group_id = load_u32(reply + id_attr.offset + ATTR_HEADER_SIZE);
    out->group_id_found = true;

    attr_ref name_attr;
    const uint32_t name_attr_offset = id_attr.offset + attr_stride(id_attr.len);
    if (!attr_header_at(reply, name_attr_offset, end, &name_attr) ||
        name_attr.type != CTRL_ATTR_MCAST_GRP_NAME || name_attr.len < ATTR_HEADER_SIZE) {
        return reply_verdict::no_group_name;
    }
    // A name attribute that reaches past the message is malformed, whatever
    // bytes follow the message in the datagram.
    if (name_attr.len > end - name_attr.offset) {
        return reply_verdict::malformed_attribute;
    }
    // The name must end within its payload and GENL_NAMSIZ, the room the
    // caller was asked for.
    const uint32_t name_start = name_attr.offset + ATTR_HEADER_SIZE;
    uint32_t limit = name_attr.len - ATTR_HEADER_SIZE;
    if (limit > GENL_NAMSIZ) {
        limit = GENL_NAMSIZ;
    }
    const void *zero = std::memchr(reply + name_start, '\0', limit);
    if (zero == nullptr) {
        return reply_verdict::group_name_unterminated;
    }
    out->name_offset = name_start;
    out->name_size =
        static_cast<uint32_t>(static_cast<const uint8_t *>(zero) - (reply + name_start)) + 1;
    return reply_verdict::accepted;
}

// The first position before the search that holds a groups nest, or -1:
// read only to explain a refusal, since the reader never looks there.
int32_t groups_before_search(const uint8_t *reply)
{
    attr_walk walk = walk_start(reply);
    attr_ref attr;
    for (int32_t position = 0; position < FIRST_GROUPS_POSITION; ++position) {
        if (walk_next(reply, &walk, &attr) != walk_result::attribute) {
            return -1;
        }
        if (attr.type == CTRL_ATTR_MCAST_GROUPS) {
            return position;
        }
    }
    return -1;
}

// The verdict on a step of the walk that reached no attribute: the walk ended
// (`ended`), or the attribute at `position` is malformed. Told apart only
// here, on the way out, by what the walk left (it stays put on a refusal),
// so that the walk's hot path tests its header once.
reply_check refused_step(const attr_walk &walk, reply_verdict ended, int32_t position)
{
    return walk.remaining <= 0 ? reply_check{ended, -1}
                               : reply_check{reply_verdict::malformed_attribute, position};
}

} // namespace

// Flattened, as is check_driver_message: the walk and the field reads are
// inlined into the reader instead of called, which saves a good part of the
// instructions of an open and of a receive (BENCHMARKS.md has the counts). What
// only explains a refusal is worked out once the refusal is certain, off the
// accepted path.
[[gnu::flatten]] reply_check check_family_reply(const uint8_t *reply, ssize_t received,
                                                family_reply *out)
{
    out->family_id = 0;
    out->group_id_found = false;
    out->group_id = 0;
    out->name_offset = 0;
    out->name_size = 0;

    if (!envelope_ok(reply, received)) {
        const bool headers = received >= static_cast<ssize_t>(NETLINK_HEADER_SIZE) &&
                             load_u32(reply) >= NETLINK_HEADER_SIZE;
        return {headers ? reply_verdict::cut : reply_verdict::not_a_message, -1};
    }
    if (load_u16(reply + offsetof(nlmsghdr, nlmsg_type)) == NLMSG_ERROR) {
        return {reply_verdict::error_message, -1};
    }
    // Too short to hold attributes, and so too short to trust cmd either.
    const uint32_t end = load_u32(reply);
    if (end <= ATTRS_OFFSET) {
        return {reply_verdict::no_attributes, -1};
    }
    if (reply[NETLINK_HEADER_SIZE] != CTRL_CMD_NEWFAMILY) {
        return {reply_verdict::other_command, -1};
    }

    attr_walk walk = walk_start(reply);
    attr_ref attr;
    for (int32_t position = 0; position < FIRST_GROUPS_POSITION; ++position) {
        if (walk_next(reply, &walk, &attr) != walk_result::attribute) {
            return refused_step(walk, reply_verdict::too_few_attributes, position);
        }
        if (position == 1 && attr.type == CTRL_ATTR_FAMILY_ID) {
            if (attr.len < ATTR_HEADER_SIZE + sizeof(uint16_t)) {
                return {reply_verdict::short_family_id, position};
            }
            out->family_id = load_u16(reply + attr.offset + ATTR_HEADER_SIZE);
        }
    }
    for (int32_t position = FIRST_GROUPS_POSITION;; ++position) {
        if (walk_next(reply, &walk, &attr) != walk_result::attribute) {
            if (walk.remaining > 0) {
                return {reply_verdict::malformed_attribute, position};
            }
            const int32_t skipped = groups_before_search(reply);
            return skipped < 0 ? reply_check{reply_verdict::no_groups, -1}
                               : reply_check{reply_verdict::groups_not_searched, skipped};
        }
        if (attr.type == CTRL_ATTR_MCAST_GROUPS) {
            return {read_first_group(reply, end, attr, out), position};
        }
    }
}

bool read_family_reply(const uint8_t *reply, ssize_t received, family_reply *out)
{
    return check_family_reply(reply, received, out).verdict == reply_verdict::accepted;
}

[[gnu::flatten]] message_check check_driver_message(const genl_msg &msg, ssize_t received,
                                                    int32_t family_id, int32_t command,
                                                    int32_t attr_count, attr_ref *spans)
{
    if (received < static_cast<ssize_t>(NETLINK_HEADER_SIZE)) {
        return {message_verdict::cut_short, 0};
    }
    if (msg.hdr.nlmsg_len < NETLINK_HEADER_SIZE) {
        return {message_verdict::bad_length, 0};
    }
    // cmd is the byte right after the netlink header; it must have arrived.
    if (!envelope_ok(msg, received) || received <= static_cast<ssize_t>(NETLINK_HEADER_SIZE)) {
        return {message_verdict::cut_short, 0};
    }
    if (static_cast<int32_t>(msg.hdr.nlmsg_type) != family_id) {
        return {message_verdict::other_family, 0};
    }
    if (static_cast<int32_t>(msg.genl.cmd) != command) {
        return {message_verdict::other_command, 0};
    }
    attr_walk walk = walk_start(msg);
    attr_ref attr{};
    int32_t count = 0;
    // A step that reaches no attribute ends the walk, or finds a malformed one
    // where some of the area is left (the walk stays put on a refusal).
    while (walk_next(msg, &walk, &attr) == walk_result::attribute) {
        // Every attribute takes at least its header, so the walk ends within MAX_ATTRS.
        if (count < attr_count) {
            spans[count] = attr;
        }
        ++count;
    }
    if (walk.remaining > 0) {
        return {message_verdict::malformed_attribute, count};
    }
    if (count != attr_count) {
        return {message_verdict::attribute_count, count};
    }
    return {message_verdict::accepted, count};
}

} // namespace genl
