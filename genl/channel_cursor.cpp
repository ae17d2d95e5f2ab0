/*
 * Turns a received message into its attribute area, then reads such an area in either of two ways.
 * genl_message_attrs checks the envelope and yields a view into the caller's buffer, with nothing
 * copied. genl_attr_cursor_init and genl_attr_next step through an area one attribute at a time,
 * while genl_attr_nested lays a nest's attributes out in a table. The views stay usable only as
 * long as the buffer does.
 */
#include <cerrno>
#include <climits>
#include <sys/types.h>

#include "genl/channel.h"
#include "genl/internal/channel_parse.h"
#include "genl/internal/wire.h"

namespace {

// Where the cursor's walk stands.
enum cursor_state : uint32_t { WALKING = 0, AT_END = 1, MALFORMED = 2 };

} // namespace

extern "C" int genl_message_attrs(const void *msg, size_t len, genl_attr *area)
{
    *area = genl_attr{nullptr, 0};
    if (msg == nullptr) {
        errno = EPROTO;
        return -1;
    }
    const auto *bytes = static_cast<const uint8_t *>(msg);
    // Clamped so that a huge len cannot turn negative in the signed type.
    const auto received = static_cast<ssize_t>(len < SSIZE_MAX ? len : SSIZE_MAX);
    // The second test guards the subtraction below, which would wrap for a message shorter than
    // its headers.
    if (!genl::envelope_ok(bytes, received) || genl::load_u32(bytes) < genl::ATTRS_OFFSET) {
        errno = EPROTO;
        return -1;
    }
    const uint32_t size = genl::load_u32(bytes) - genl::ATTRS_OFFSET;
    // A view's length has 16 bits: 65535 bytes fit, while 65536 would be cut to 0 and look empty.
    if (size > UINT16_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    *area = genl_attr{bytes + genl::ATTRS_OFFSET, static_cast<uint16_t>(size)};
    return 0;
}

extern "C" void genl_attr_cursor_init(genl_attr_cursor *cursor, const genl_attr *area)
{
    const bool empty = area == nullptr || area->data == nullptr;
    *cursor = genl_attr_cursor{
        empty ? nullptr : area->data, 0, empty ? 0 : area->len, WALKING, {0, 0, 0}};
}

extern "C" [[gnu::flatten]] int genl_attr_next(genl_attr_cursor *cursor, genl_attr_entry *entry)
{
    // This release's record is the first: a caller's is at least as large,
    // and filled as far as this one goes (its size as the caller set it).
    if (entry->size < sizeof(genl_attr_entry)) {
        errno = EINVAL;
        return -1;
    }
    // The two end states stick: once one is reached, later calls skip the walk and give the same
    // answer.
    if (cursor->state == WALKING) {
        genl::attr_walk walk{cursor->offset, cursor->remaining};
        genl::attr_ref attr;
        switch (genl::walk_next(cursor->base, &walk, &attr)) {
        case genl::walk_result::attribute:
            cursor->offset = walk.offset;
            cursor->remaining = walk.remaining;
            // A raw type of 0x8001 gives type 1 and flags 0x8000, the nested bit.
            entry->type = static_cast<uint16_t>(attr.type & NLA_TYPE_MASK);
            entry->flags = static_cast<uint16_t>(attr.type & ~NLA_TYPE_MASK);
            entry->payload = genl_attr{cursor->base + genl::payload_offset(attr),
                                       static_cast<uint16_t>(genl::payload_size(attr))};
            return 1;
        case genl::walk_result::end:
            cursor->state = AT_END;
            break;
        case genl::walk_result::malformed:
            cursor->state = MALFORMED;
            break;
        }
    }
    entry->type = 0;
    entry->flags = 0;
    entry->payload = genl_attr{nullptr, 0};
    if (cursor->state == MALFORMED) {
        errno = EPROTO;
        return -1;
    }
    return 0;
}

extern "C" [[gnu::flatten]] int genl_attr_nested(const genl_attr *nest, genl_attr *table,
                                                 size_t table_size)
{
    genl::clear_table(table, table_size);
    if (nest == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A nest without data counts as empty and succeeds, unlike a null nest.
    if (nest->data == nullptr) {
        return 0;
    }
    if (!genl::fill_attr_table(nest->data, 0, nest->len, table, table_size)) {
        errno = EPROTO;
        return -1;
    }
    return 0;
}
