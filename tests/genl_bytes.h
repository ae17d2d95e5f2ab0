// Builds generic netlink messages byte by byte for the tests, independently of
// the library: headers, attributes of any length and type, nests, and
// controller family replies laid out as the kernel lays them out.
#ifndef BEEPERKIT_TESTS_GENL_BYTES_H
#define BEEPERKIT_TESTS_GENL_BYTES_H

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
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

#endif
