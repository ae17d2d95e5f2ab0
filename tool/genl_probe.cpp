#include "tool/genl_probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "genl/internal/channel_parse.h"
#include "genl/internal/channel_text.h"
#include "genl/internal/dump.h"

namespace probe {

namespace {

// A text attribute's payload, when it ends inside it.
const char *text_of(const uint8_t *payload, size_t len)
{
    if (len == 0 || std::memchr(payload, '\0', len) == nullptr) {
        return "?";
    }
    return reinterpret_cast<const char *>(payload);
}

const uint8_t *payload_of(const uint8_t *base, const genl::attr_ref &attr)
{
    return base + genl::payload_offset(attr);
}

// A group entry as the library reads it, with "?" for what it lacks.
void read_group(const uint8_t *base, const genl::attr_ref &entry, group_info *out)
{
    genl::group_entry group;
    genl::read_group_entry(base, entry, &group);
    out->name = group.name != nullptr ? group.name : "?";
    out->id = group.id;
    out->has_id = group.has_id;
}

void read_groups(const uint8_t *base, const genl::attr_ref &nest, family_info *out)
{
    genl::attr_walk walk = genl::walk_payload(nest);
    genl::attr_ref entry;
    while (genl::walk_next(base, &walk, &entry) == genl::walk_result::attribute) {
        if (out->group_count < MAX_LISTED_GROUPS) {
            read_group(base, entry, &out->groups[out->group_count]);
        }
        ++out->group_count;
    }
}

} // namespace

bool read_family_info(const uint8_t *msg, size_t len, family_info *out)
{
    out->name = "?";
    out->id = -1;
    out->size = 0;
    out->group_count = 0;
    if (len < genl::ATTRS_OFFSET) {
        return false;
    }
    const nlmsghdr header = genl::header_of(msg);
    if (header.nlmsg_len < genl::ATTRS_OFFSET || header.nlmsg_len > len ||
        msg[genl::NETLINK_HEADER_SIZE] != CTRL_CMD_NEWFAMILY) {
        return false;
    }
    out->size = header.nlmsg_len;
    // The library's walk, over the whole message whatever its size.
    genl::attr_walk walk =
        genl::walk_area(genl::ATTRS_OFFSET, header.nlmsg_len - genl::ATTRS_OFFSET);
    genl::attr_ref attr;
    while (genl::walk_next(msg, &walk, &attr) == genl::walk_result::attribute) {
        const uint8_t *payload = payload_of(msg, attr);
        if (attr.type == CTRL_ATTR_FAMILY_NAME) {
            out->name = text_of(payload, genl::payload_size(attr));
        } else if (attr.type == CTRL_ATTR_FAMILY_ID &&
                   genl::payload_size(attr) >= sizeof(uint16_t)) {
            out->id = genl::load_u16(payload);
        } else if (attr.type == CTRL_ATTR_MCAST_GROUPS && out->group_count == 0) {
            read_groups(msg, attr, out);
        }
    }
    return true;
}

void view_reply(const uint8_t *msg, size_t len, reply_view *out)
{
    const size_t taken = len < sizeof out->bytes ? len : sizeof out->bytes;
    std::memset(out->bytes, 0, sizeof out->bytes);
    std::memcpy(out->bytes, msg, taken);
    out->received = static_cast<ssize_t>(taken);
    out->check = genl::check_family_reply(out->bytes, out->received, &out->parsed);
}

void describe_reply_refusal(const reply_view &view, int error, char *text, size_t size)
{
    using genl::reply_verdict;
    const uint32_t len = view.record.hdr.nlmsg_len;
    const int position = view.check.position;
    switch (view.check.verdict) {
    case reply_verdict::accepted:
        std::snprintf(text, size, "accepted");
        return;
    case reply_verdict::not_a_message:
        std::snprintf(text, size, "malformed: not a whole netlink message");
        return;
    case reply_verdict::cut:
        if (view.received == static_cast<ssize_t>(sizeof view.bytes)) {
            std::snprintf(text, size, "the reply is %u bytes, above the %zu that are read", len,
                          sizeof view.bytes);
        } else {
            std::snprintf(text, size, "malformed: cut short, %zd of %u bytes", view.received, len);
        }
        return;
    case reply_verdict::error_message:
        describe_controller_error(error, nullptr, text, size);
        return;
    case reply_verdict::no_attributes:
        std::snprintf(text, size, "malformed: no attributes");
        return;
    case reply_verdict::other_command:
        std::snprintf(text, size, "not a family reply: command %u", view.record.genl.cmd);
        return;
    case reply_verdict::too_few_attributes:
        std::snprintf(text, size, "malformed: fewer than 5 attributes");
        return;
    case reply_verdict::malformed_attribute:
        std::snprintf(text, size, "malformed: attribute %d has a bad length", position);
        return;
    case reply_verdict::short_family_id:
        std::snprintf(text, size, "malformed: the family id is shorter than 2 bytes");
        return;
    case reply_verdict::groups_not_searched:
        std::snprintf(text, size,
                      "the groups come at position %d, and the reply is searched for them from "
                      "position 5 on",
                      position);
        return;
    case reply_verdict::no_groups:
        std::snprintf(text, size, "no multicast group");
        return;
    case reply_verdict::no_group_id:
        std::snprintf(text, size, "malformed: the first group entry does not start with its id");
        return;
    case reply_verdict::no_group_name:
        std::snprintf(text, size, "malformed: the group id is not followed by the group name");
        return;
    case reply_verdict::group_name_unterminated:
        std::snprintf(text, size, "malformed: the first group's name does not end within %d bytes",
                      GENL_NAMSIZ);
        return;
    }
    std::snprintf(text, size, "refused");
}

void describe_message_refusal(const genl::message_check &check, const genl_msg &msg,
                              ssize_t datagram, ssize_t received, int32_t family_id,
                              int32_t command, int32_t attr_count, char *text, size_t size)
{
    using genl::message_verdict;
    switch (check.verdict) {
    case message_verdict::accepted:
        std::snprintf(text, size, "accepted");
        return;
    case message_verdict::cut_short:
        if (datagram > received) {
            std::snprintf(text, size,
                          "cut short: the datagram is %zd bytes and the record holds %zu", datagram,
                          sizeof(genl_msg));
        } else if (received < static_cast<ssize_t>(genl::NETLINK_HEADER_SIZE)) {
            std::snprintf(text, size, "cut short: %zd bytes, less than a netlink header", received);
        } else if (received == static_cast<ssize_t>(genl::NETLINK_HEADER_SIZE)) {
            std::snprintf(text, size, "cut short: %zd bytes, no command", received);
        } else {
            std::snprintf(text, size, "cut short: nlmsg_len %u, %zd bytes arrived",
                          msg.hdr.nlmsg_len, received);
        }
        return;
    case message_verdict::bad_length:
        std::snprintf(text, size, "malformed: nlmsg_len %u is below 16", msg.hdr.nlmsg_len);
        return;
    case message_verdict::other_family:
        std::snprintf(text, size, "another family (%u, not %d)", msg.hdr.nlmsg_type, family_id);
        return;
    case message_verdict::other_command:
        std::snprintf(text, size, "another command (%u, not %d)", msg.genl.cmd, command);
        return;
    case message_verdict::malformed_attribute:
        std::snprintf(text, size, "a malformed attribute at position %d", check.count);
        return;
    case message_verdict::attribute_count:
        std::snprintf(text, size, "%d attributes where %d were asked", check.count, attr_count);
        return;
    }
    std::snprintf(text, size, "refused");
}

genl::attr_walk received_walk(const genl_msg &msg, ssize_t received)
{
    const uint32_t end = msg.hdr.nlmsg_len < static_cast<uint32_t>(received)
                             ? msg.hdr.nlmsg_len
                             : static_cast<uint32_t>(received);
    return {genl::ATTRS_OFFSET,
            static_cast<int32_t>(end) - static_cast<int32_t>(genl::ATTRS_OFFSET)};
}

int count_attributes(const genl_msg &msg, ssize_t received)
{
    genl::attr_walk walk = received_walk(msg, received);
    genl::attr_ref attr;
    int count = 0;
    for (;;) {
        const genl::walk_result step = genl::walk_next(msg, &walk, &attr);
        if (step != genl::walk_result::attribute) {
            return step == genl::walk_result::end ? count : -1;
        }
        ++count;
    }
}

int controller_error(const uint8_t *msg, size_t len)
{
    return genl::dump_error(msg, len);
}

void describe_controller_error(int error, const char *asked, char *text, size_t size)
{
    genl::controller_error_text(error, asked, text, size);
}

void describe_open_error(const genl_open_error &why, const char *family, char *text, size_t size)
{
    genl_open_error_text(&why, family, nullptr, text, size);
}

int64_t signed_reading(uint64_t value, size_t width)
{
    if (width == 0 || width >= sizeof value) {
        return static_cast<int64_t>(value);
    }
    const unsigned bits = static_cast<unsigned>(width * 8);
    const uint64_t sign = uint64_t{1} << (bits - 1);
    const uint64_t low = value & ((uint64_t{1} << bits) - 1);
    // Two's complement of the width, widened: the sign bit's weight is negative.
    return static_cast<int64_t>(low ^ sign) - static_cast<int64_t>(sign);
}

bool payload_number(const uint8_t *payload, size_t len, uint64_t *value)
{
    switch (len) {
    case 1:
        *value = payload[0];
        return true;
    case 2:
        *value = genl::load_u16(payload);
        return true;
    case 4:
        *value = genl::load_u32(payload);
        return true;
    case 8:
        *value = genl::load<uint64_t>(payload);
        return true;
    default:
        return false;
    }
}

} // namespace probe
