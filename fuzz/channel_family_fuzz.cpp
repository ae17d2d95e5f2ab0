// The controller's family message read by type, as genl_channel_open reads
// its reply, on arbitrary bytes of any size up to GENL_REPLY_MAX and any
// group name asked for. The message is read only within its received bytes
// (AddressSanitizer guards the rest); a group found is a terminated name of
// at most 15 characters inside the message, of the length said, and the one
// asked for.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "genl/internal/channel_parse.h"
#include "guarded_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input::reader input(data, size);
    const size_t name_len = input.take(1) % (GENL_NAMSIZ + 1);
    std::string name;
    for (size_t i = 0; i < name_len; ++i) {
        name.push_back(static_cast<char>(input.take(1) | 1));
    }
    const ssize_t received = input.received(GENL_REPLY_MAX);
    const guarded_record record(input.rest(), input.rest_size(), received, GENL_REPLY_MAX);

    genl::family_found found;
    const char *asked = name_len == 0 ? nullptr : name.c_str();
    const genl_reply_reason reason =
        genl::read_family_by_type(record.bytes(), received, asked, &found);
    if (reason != GENL_REPLY_OK) {
        FUZZ_CHECK(!found.group_found);
        return 0;
    }
    FUZZ_CHECK(received >= 20);
    uint32_t end = 0;
    std::memcpy(&end, record.bytes(), sizeof end);
    FUZZ_CHECK(end >= 20 && end <= static_cast<size_t>(received));
    if (found.group_found) {
        const auto *start = reinterpret_cast<const uint8_t *>(found.group_name);
        FUZZ_CHECK(start >= record.bytes() + 20 && start < record.bytes() + end);
        const size_t room = end - static_cast<size_t>(start - record.bytes());
        const size_t len = strnlen(found.group_name, room);
        FUZZ_CHECK(len < room);
        FUZZ_CHECK(len < GENL_NAMSIZ);
        FUZZ_CHECK(found.group_name_len == len);
        FUZZ_CHECK(asked == nullptr || name == found.group_name);
        FUZZ_CHECK(found.has_groups);
    }
    return 0;
}
