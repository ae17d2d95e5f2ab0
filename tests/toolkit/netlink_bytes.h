// Generic netlink messages as bytes, built and read for the tests
// independently of the library: headers, attributes of any length and type,
// nests, controller family replies laid out as the kernel lays them out; and
// the independent readings of a controller reply and of a driver message that
// the tests hold the library against. No sockets here (netlink_socket.h).
#ifndef BEEPERKIT_TESTS_TOOLKIT_NETLINK_BYTES_H
#define BEEPERKIT_TESTS_TOOLKIT_NETLINK_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "genl/genl.h"

using bytes = std::vector<uint8_t>;

inline void put_u16(bytes &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void put_u32(bytes &out, uint32_t value)
{
    put_u16(out, static_cast<uint16_t>(value));
    put_u16(out, static_cast<uint16_t>(value >> 16));
}

// Little-endian fields read from received bytes.
inline uint16_t get_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(get_le16(p) | static_cast<uint32_t>(get_le16(p + 2)) << 16);
}

inline bytes le16(uint16_t value)
{
    bytes out;
    put_u16(out, value);
    return out;
}

inline bytes le32(uint32_t value)
{
    bytes out;
    put_u32(out, value);
    return out;
}

inline bytes text_z(const std::string &text)
{
    bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// An attribute: header, payload, zero padding to a multiple of 4. `nla_len`
// overrides the length written in the header (for malformed attributes).
inline bytes attr(uint16_t type, const bytes &payload, std::optional<uint16_t> nla_len = {})
{
    bytes out;
    put_u16(out, nla_len ? *nla_len : static_cast<uint16_t>(4 + payload.size()));
    put_u16(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
    return out;
}

inline bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A whole message: netlink and generic headers, then `attrs`. nlmsg_len is
// the message's size unless given.
inline bytes message(uint16_t type, uint8_t cmd, const bytes &attrs,
                     std::optional<uint32_t> nlmsg_len = {}, uint16_t flags = 0, uint32_t seq = 0)
{
    bytes out;
    put_u32(out, nlmsg_len ? *nlmsg_len : static_cast<uint32_t>(20 + attrs.size()));
    put_u16(out, type);
    put_u16(out, flags);
    put_u32(out, seq);
    put_u32(out, 0);
    out.push_back(cmd);
    out.push_back(1);
    put_u16(out, 0);
    out.insert(out.end(), attrs.begin(), attrs.end());
    return out;
}

// A netlink error message (an acknowledgement when `error` is 0) as the kernel
// sends it: the negated errno, then the header of the request it answers.
inline bytes error_message(int32_t error, uint32_t seq, uint32_t port)
{
    bytes out;
    put_u32(out, 36);
    put_u16(out, NLMSG_ERROR);
    put_u16(out, 0);
    put_u32(out, seq);
    put_u32(out, port);
    put_u32(out, static_cast<uint32_t>(error));
    put_u32(out, 20); // the request's header: nlmsg_len, type, flags, seq, pid
    put_u16(out, 0x30);
    put_u16(out, NLM_F_REQUEST | NLM_F_ACK);
    put_u32(out, seq);
    put_u32(out, 0);
    return out;
}

// The first group entry of a multicast-group nest: id, then name.
inline bytes group_entry(uint32_t id, const std::string &name)
{
    return attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(id)),
                           attr(CTRL_ATTR_MCAST_GRP_NAME, text_z(name))}));
}

// A controller family reply as the kernel sends it: name, id, version, header
// size, maxattr, [ops,] groups. `with_ops` puts the groups at position 6.
inline bytes family_reply_bytes(const std::string &name, uint16_t id, const bytes &groups_payload,
                                bool with_ops = false)
{
    bytes attrs = concat({attr(CTRL_ATTR_FAMILY_NAME, text_z(name)),
                          attr(CTRL_ATTR_FAMILY_ID, le16(id)), attr(CTRL_ATTR_VERSION, le32(2)),
                          attr(CTRL_ATTR_HDRSIZE, le32(0)), attr(CTRL_ATTR_MAXATTR, le32(7))});
    if (with_ops) {
        attrs = concat(
            {attrs, attr(CTRL_ATTR_OPS, attr(1, concat({attr(CTRL_ATTR_OP_ID, le32(3)),
                                                        attr(CTRL_ATTR_OP_FLAGS, le32(0))})))});
    }
    attrs = concat({attrs, attr(CTRL_ATTR_MCAST_GROUPS, groups_payload)});
    return message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attrs);
}

// The first `n` bytes of `data`: a datagram cut short.
inline bytes head(const bytes &data, size_t n)
{
    return bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

// Places `data` in a record filled with `fill` and returns the received count,
// as a receive of at most the record's size would.
inline ssize_t load(genl_msg *msg, const bytes &data, uint8_t fill = 0xEE)
{
    std::memset(msg, fill, sizeof *msg);
    const size_t n = data.size() < sizeof *msg ? data.size() : sizeof *msg;
    std::memcpy(msg, data.data(), n);
    return static_cast<ssize_t>(n);
}

// What the kernel says of one family, decoded here independently of the library.
struct kernel_family {
    std::string name;
    uint16_t id = 0;
    uint32_t reply_size = 0;
    int groups_position = -1; // -1: no multicast group
    uint32_t group_id = 0;
    std::string group_name;
    std::vector<std::pair<std::string, uint32_t>> groups; // every group: name, id
};

// A text attribute's payload up to its terminator, never past the payload.
inline std::string attr_text(const uint8_t *payload, size_t size)
{
    const char *text = reinterpret_cast<const char *>(payload);
    return std::string(text, strnlen(text, size));
}

// Reads one family from a controller message of any size; what lies past a
// length that overruns its container is not read.
inline kernel_family decode_family(const uint8_t *msg, uint32_t len)
{
    kernel_family family;
    family.reply_size = len;
    int position = 0;
    for (uint32_t at = 20; at + 4 <= len; ++position) {
        const uint16_t alen = get_le16(msg + at);
        const uint16_t type = get_le16(msg + at + 2);
        if (alen < 4 || at + alen > len) {
            break;
        }
        const uint8_t *payload = msg + at + 4;
        if (type == CTRL_ATTR_FAMILY_NAME) {
            family.name = attr_text(payload, alen - 4u);
        } else if (type == CTRL_ATTR_FAMILY_ID && alen >= 6) {
            family.id = get_le16(payload);
        } else if (type == CTRL_ATTR_MCAST_GROUPS && family.groups_position < 0) {
            family.groups_position = position;
            // Each entry, then its attributes by type.
            for (uint32_t at_entry = 0; at_entry + 4 <= alen - 4u;) {
                const uint8_t *entry = payload + at_entry;
                const uint16_t entry_len = get_le16(entry);
                if (entry_len < 4 || at_entry + entry_len > alen - 4u) {
                    break;
                }
                std::pair<std::string, uint32_t> group;
                for (uint32_t in = 4; in + 4 <= entry_len;) {
                    const uint16_t ilen = get_le16(entry + in);
                    if (ilen < 4 || in + ilen > entry_len) {
                        break;
                    }
                    if (get_le16(entry + in + 2) == CTRL_ATTR_MCAST_GRP_ID && ilen >= 8) {
                        group.second = get_le32(entry + in + 4);
                    } else if (get_le16(entry + in + 2) == CTRL_ATTR_MCAST_GRP_NAME) {
                        group.first = attr_text(entry + in + 4, ilen - 4u);
                    }
                    in += (ilen + 3u) & ~3u;
                }
                family.groups.push_back(group);
                at_entry += (entry_len + 3u) & ~3u;
            }
            if (!family.groups.empty()) {
                family.group_name = family.groups[0].first;
                family.group_id = family.groups[0].second;
            }
        }
        at += (alen + 3u) & ~3u;
    }
    return family;
}

// A second, independent reading of a received driver message, written from the
// reception rules rather than from the library's code, for the load test and
// the fuzzer to hold the library against: the message must have arrived whole
// (16 bytes at least, the command byte among them, nlmsg_len from 16 up to the
// received count), carry the family and command asked for, and its attribute
// area must split exactly into `attr_count` well-formed attributes. Anything
// malformed refuses the whole message.
namespace driver_decoder {

// The attribute payloads of an accepted message, in order; nothing when refused.
inline std::optional<std::vector<std::vector<uint8_t>>> decode(const uint8_t *data,
                                                               ssize_t received, int64_t family_id,
                                                               int64_t command, int64_t attr_count)
{
    if (received < 17) {
        return std::nullopt;
    }
    const uint32_t nlmsg_len = get_le32(data);
    if (nlmsg_len < 16 || nlmsg_len > static_cast<uint64_t>(received)) {
        return std::nullopt;
    }
    if (get_le16(data + 4) != family_id || data[16] != command) {
        return std::nullopt;
    }
    std::vector<std::vector<uint8_t>> payloads;
    int64_t left = static_cast<int64_t>(nlmsg_len) - 20;
    const uint8_t *at = data + 20;
    while (left > 0) {
        if (left < 4) {
            return std::nullopt;
        }
        const uint32_t nla_len = get_le16(at);
        if (nla_len < 4 || nla_len > left) {
            return std::nullopt;
        }
        payloads.emplace_back(at + 4, at + nla_len);
        const uint32_t stride = (nla_len + 3) / 4 * 4;
        at += stride;
        left -= stride;
    }
    if (static_cast<int64_t>(payloads.size()) != attr_count) {
        return std::nullopt;
    }
    return payloads;
}

} // namespace driver_decoder

#endif
