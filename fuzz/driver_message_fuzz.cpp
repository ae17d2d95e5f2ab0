// Acceptance and copy of a received driver message, on arbitrary bytes, with
// any received count, family, command and attribute count. The record is read
// only within its received bytes; an accepted message is held against the
// independent decoder of the tests; every destination is a 252-byte heap block
// (the room that callers are asked for) filled with a canary, and must hold
// exactly its attribute's payload followed by untouched canary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "toolkit/netlink_bytes.h"
#include "fuzz_input.h"
#include "genl/internal/genl_message.h"
#include "guarded_record.h"

namespace {

constexpr size_t DEST_ROOM = 252;
constexpr uint8_t CANARY = 0xA5;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input::reader input(data, size);
    const ssize_t received = input.received();
    const auto family_id = static_cast<int32_t>(input.take(4));
    const auto command = static_cast<int32_t>(input.take(4));
    const auto attr_count = static_cast<int8_t>(input.take(1));
    const guarded_record record(input.rest(), input.rest_size(), received);

    auto *spans =
        static_cast<genl::attr_ref *>(std::malloc(genl::MAX_ATTRS * sizeof(genl::attr_ref)));
    const bool accepted =
        genl::accept_driver_message(record.msg(), received, family_id, command, attr_count, spans);
    const auto expected =
        driver_decoder::decode(record.bytes(), received, family_id, command, attr_count);
    FUZZ_CHECK(accepted == expected.has_value());

    if (accepted) {
        for (int32_t j = 0; j < attr_count; ++j) {
            const std::vector<uint8_t> &payload = (*expected)[static_cast<size_t>(j)];
            FUZZ_CHECK(payload.size() <= DEST_ROOM);
            auto *dest = static_cast<uint8_t *>(std::malloc(DEST_ROOM));
            std::memset(dest, CANARY, DEST_ROOM);
            genl::copy_attr_payload(record.msg(), spans[j], dest);
            FUZZ_CHECK(payload.empty() || std::memcmp(dest, payload.data(), payload.size()) == 0);
            for (size_t k = payload.size(); k < DEST_ROOM; ++k) {
                FUZZ_CHECK(dest[k] == CANARY);
            }
            std::free(dest);
        }
    }
    std::free(spans);
    return 0;
}
