// A second, independent reading of a received driver message, written from the
// reception rules rather than from the library's code, for the load test and
// the fuzzer to hold the library against: the message must have arrived whole
// (16 bytes at least, the command byte among them, nlmsg_len from 16 up to the
// received count), carry the family and command asked for, and its attribute
// area must split exactly into `attr_count` well-formed attributes. Anything
// malformed refuses the whole message.
#ifndef BEEPERKIT_TESTS_DRIVER_DECODER_H
#define BEEPERKIT_TESTS_DRIVER_DECODER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "genl_bytes.h"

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
