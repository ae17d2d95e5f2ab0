// What the daemon channel makes of a received datagram, on arbitrary bytes,
// buffer sizes, family ids and table sizes. The buffer is read only within
// its received bytes (AddressSanitizer guards the rest), and a datagram taken
// as a driver message is held against a second reading of the rules written
// here: a whole message of the family, at least the two headers, whose
// attribute area splits exactly into well-formed attributes; its table holds,
// for each type below the table's size (flag bits masked), the last
// attribute of that type. Anything else leaves the table cleared.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "genl/internal/channel_parse.h"
#include "guarded_record.h"

namespace {

using fuzz_input::le;

struct expected_attr {
    int64_t offset = -1; // of the payload; -1: none
    uint32_t len = 0;
};

// The table of a driver message, or false when it is no acceptable message.
bool read_model(const uint8_t *m, ssize_t received, size_t length, size_t buf_size,
                uint16_t family_id, size_t table_size, std::vector<expected_attr> *table)
{
    if (length > buf_size || received < 20) {
        return false;
    }
    const uint32_t end = le(m, 4);
    const uint32_t type = le(m + 4, 2);
    if (end < 20 || end > static_cast<uint64_t>(received) || type != family_id ||
        type == NLMSG_ERROR) {
        return false;
    }
    table->assign(table_size, expected_attr{});
    for (uint64_t at = 20; at < end;) {
        if (end - at < 4) {
            return false;
        }
        const uint32_t len = le(m + at, 2);
        if (len < 4 || len > end - at) {
            return false;
        }
        const uint32_t attr_type = le(m + at + 2, 2) & 0x3FFF;
        if (attr_type < table_size) {
            (*table)[attr_type] = expected_attr{static_cast<int64_t>(at + 4), len - 4};
        }
        at += (len + 3) / 4 * 4;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input::reader input(data, size);
    const size_t buf_size = input.take(2) % (GENL_REPLY_MAX + 1);
    const auto family_id = static_cast<uint16_t>(input.take(2));
    const size_t table_size = input.take(1) % 65;
    const size_t length = input.rest_size();
    const ssize_t received = static_cast<ssize_t>(length < buf_size ? length : buf_size);
    const guarded_record record(input.rest(), length, received, buf_size > 0 ? buf_size : 1);

    genl_attr table[64];
    std::memset(table, 0xA5, sizeof table);
    genl_event event;
    const genl::channel_view view{family_id, "beeper"};
    const genl::datagram_use use = genl::read_datagram(record.bytes(), received, length, buf_size,
                                                       view, table, table_size, &event);
    std::vector<expected_attr> expected;
    const bool message =
        read_model(record.bytes(), received, length, buf_size, family_id, table_size, &expected);
    const bool took_message = use == genl::datagram_use::event && event.kind == GENL_EVENT_MESSAGE;
    // A channel to the controller takes controller messages as messages; any
    // other takes them as notices, which the model does not read.
    if (family_id != GENL_ID_CTRL || !message) {
        FUZZ_CHECK(took_message == message);
    }
    FUZZ_CHECK(event.length == length);
    if (took_message) {
        FUZZ_CHECK(event.command == record.bytes()[16]);
        for (size_t type = 0; type < table_size; ++type) {
            if (expected[type].offset < 0) {
                FUZZ_CHECK(table[type].data == nullptr && table[type].len == 0);
            } else {
                FUZZ_CHECK(table[type].data == record.bytes() + expected[type].offset);
                FUZZ_CHECK(table[type].len == expected[type].len);
            }
        }
    } else {
        for (size_t type = 0; type < table_size; ++type) {
            FUZZ_CHECK(table[type].data == nullptr && table[type].len == 0);
        }
    }
    if (use == genl::datagram_use::event && event.kind == GENL_EVENT_FAMILY_ADDED) {
        FUZZ_CHECK(record.bytes()[16] == CTRL_CMD_NEWFAMILY);
    }

    // The same bytes as an answer on the request socket: never read past them.
    int error = 0;
    if (genl::read_answer(record.bytes(), received, 7, 9, &error) == genl::answer_kind::error) {
        FUZZ_CHECK(error > 0);
    }
    return 0;
}
