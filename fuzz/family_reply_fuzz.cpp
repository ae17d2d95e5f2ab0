// The reading of a controller family reply, on arbitrary bytes with any
// received count. The record is read only within its received bytes, and the
// result is held against a second reading of the reply rules written here:
// attributes 0 to 4 must exist, attribute 1 gives the family id when it is of
// type CTRL_ATTR_FAMILY_ID, the first CTRL_ATTR_MCAST_GROUPS from position 5
// on is the nest, read at fixed offsets: the group id, then the group name,
// whose attribute must lie within the message and which must end within its
// payload and 16 bytes. Replies of any size up to the 8 KiB buffer.
#include <cstdint>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "fuzz_input.h"
#include "genl/internal/genl_message.h"
#include "guarded_record.h"

namespace {

using fuzz_input::le;

struct expected_reply {
    bool accepted = false;
    bool group_id_found = false;
    int32_t family_id = 0;
    uint32_t group_id = 0;
    uint32_t name_offset = 0;
    uint32_t name_size = 0;
};

// Attribute header at `at` inside the first `end` bytes: its length and type.
bool header_at(const uint8_t *m, uint64_t at, uint64_t end, uint32_t *len, uint32_t *type)
{
    if (at + 4 > end) {
        return false;
    }
    *len = le(m + at, 2);
    *type = le(m + at + 2, 2);
    return true;
}

expected_reply read_model(const uint8_t *m, ssize_t received)
{
    expected_reply r;
    if (received < 16) {
        return r;
    }
    const uint32_t end = le(m, 4);
    if (end < 16 || end > static_cast<uint64_t>(received) || le(m + 4, 2) == NLMSG_ERROR ||
        end <= 20 || m[16] != CTRL_CMD_NEWFAMILY) {
        return r;
    }
    int64_t left = end - 20;
    uint64_t at = 20;
    for (int position = 0;; ++position) {
        uint32_t len = 0;
        uint32_t type = 0;
        if (left <= 0 || left < 4 || !header_at(m, at, end, &len, &type) || len < 4 || len > left) {
            return r;
        }
        if (position == 1 && type == CTRL_ATTR_FAMILY_ID) {
            if (len < 6) {
                return r;
            }
            r.family_id = static_cast<int32_t>(le(m + at + 4, 2));
        }
        if (position >= 5 && type == CTRL_ATTR_MCAST_GROUPS) {
            break;
        }
        at += (len + 3) / 4 * 4;
        left -= (len + 3) / 4 * 4;
    }
    // The nest at `at`: its header, the entry's header, then the id attribute.
    uint32_t id_len = 0;
    uint32_t id_type = 0;
    if (!header_at(m, at + 8, end, &id_len, &id_type) || id_type != CTRL_ATTR_MCAST_GRP_ID ||
        id_len < 8 || at + 16 > end) {
        return r;
    }
    r.group_id_found = true;
    r.group_id = le(m + at + 12, 4);
    const uint64_t name_attr = at + 8 + (id_len + 3) / 4 * 4;
    uint32_t name_len = 0;
    uint32_t name_type = 0;
    if (!header_at(m, name_attr, end, &name_len, &name_type) ||
        name_type != CTRL_ATTR_MCAST_GRP_NAME || name_len < 4) {
        return r;
    }
    if (name_attr + name_len > end) {
        return r;
    }
    const uint64_t start = name_attr + 4;
    for (uint64_t i = 0; i < name_len - 4 && i < GENL_NAMSIZ; ++i) {
        if (m[start + i] == 0) {
            r.accepted = true;
            r.name_offset = static_cast<uint32_t>(start);
            r.name_size = static_cast<uint32_t>(i + 1);
            return r;
        }
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input::reader input(data, size);
    const ssize_t received = input.received(genl::REPLY_MAX);
    const guarded_record record(input.rest(), input.rest_size(), received, genl::REPLY_MAX);

    genl::family_reply out;
    const bool accepted = genl::read_family_reply(record.bytes(), received, &out);
    const expected_reply model = read_model(record.bytes(), received);

    FUZZ_CHECK(accepted == model.accepted);
    FUZZ_CHECK(out.group_id_found == model.group_id_found);
    if (model.group_id_found) {
        FUZZ_CHECK(out.group_id == model.group_id);
    }
    if (accepted) {
        FUZZ_CHECK(out.family_id == model.family_id);
        FUZZ_CHECK(out.name_offset == model.name_offset && out.name_size == model.name_size);
        // What genl_resolve_family then copies: within the received bytes, a
        // terminated name that fits the caller's GENL_NAMSIZ bytes.
        FUZZ_CHECK(out.name_size >= 1 && out.name_size <= GENL_NAMSIZ);
        FUZZ_CHECK(out.name_offset + out.name_size <= static_cast<size_t>(received));
        char group_name[GENL_NAMSIZ];
        std::memcpy(group_name, record.bytes() + out.name_offset, out.name_size);
        FUZZ_CHECK(group_name[out.name_size - 1] == '\0');
        FUZZ_CHECK(std::strlen(group_name) == out.name_size - 1);
    }
    return 0;
}
