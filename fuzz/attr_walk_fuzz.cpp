// The cursor, the nest reader and the builder, on arbitrary bytes. The area
// (or the message holding it) is read only within its bytes (AddressSanitizer
// guards the rest), and what the library makes of it is held against a
// second reading of the rules written here: an area splits into attributes
// of a length from 4 up to what is left, each 4-byte aligned, until it is
// used up; anything else is malformed, and nothing after it is yielded. The
// cursor yields them all in order; a table holds the last of each type below
// its size, or nothing at all when the area is malformed; and the same holds
// inside each attribute's payload, taken as a nest, a few levels down.
//
// With the builder's bit set, the bytes are instead a program of puts and
// nests, whose request must read back, through the cursor, as the tree the
// program described, or fail for want of room and stay failed.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "genl/channel.h"
#include "guarded_record.h"

namespace {

using fuzz_input::le;

struct model_attr {
    uint32_t type;  // flag bits masked off
    uint32_t flags; // the two flag bits
    size_t offset;  // of the payload, from the area's start
    uint32_t len;
};

// Every attribute of the `size` bytes at `area`; false when they do not
// split into whole attributes.
bool split_model(const uint8_t *area, size_t size, std::vector<model_attr> *out)
{
    out->clear();
    size_t at = 0;
    while (at < size) {
        if (size - at < 4) {
            return false;
        }
        const uint32_t len = le(area + at, 2);
        const uint32_t type = le(area + at + 2, 2);
        if (len < 4 || len > size - at) {
            return false;
        }
        out->push_back(model_attr{type & 0x3FFF, type & 0xC000, at + 4, len - 4});
        at += (len + 3) / 4 * 4;
    }
    return true;
}

// The cursor and the nest reader over `area` against the model, and the
// same for each attribute's payload down to `depth` more levels.
void check_area(const genl_attr &area, size_t table_size, int depth)
{
    std::vector<model_attr> expected;
    const bool sound = split_model(area.data, area.len, &expected);

    genl_attr_cursor cursor;
    genl_attr_cursor_init(&cursor, &area);
    genl_attr_entry entry = GENL_ATTR_ENTRY_INIT;
    size_t i = 0;
    int step;
    while ((step = genl_attr_next(&cursor, &entry)) == 1) {
        FUZZ_CHECK(i < expected.size());
        const model_attr &m = expected[i++];
        FUZZ_CHECK(entry.type == m.type && entry.flags == m.flags);
        FUZZ_CHECK(entry.payload.data == area.data + m.offset && entry.payload.len == m.len);
        if (depth > 0) {
            check_area(entry.payload, table_size, depth - 1);
        }
    }
    FUZZ_CHECK(i == expected.size());
    FUZZ_CHECK(step == (sound ? 0 : -1));
    FUZZ_CHECK(genl_attr_next(&cursor, &entry) == step && entry.payload.data == nullptr);

    genl_attr table[64];
    std::memset(table, 0xA5, sizeof table);
    FUZZ_CHECK(genl_attr_nested(&area, table, table_size) == (sound ? 0 : -1));
    std::vector<const model_attr *> last_of(table_size, nullptr);
    for (const model_attr &m : expected) {
        if (sound && m.type < table_size) {
            last_of[m.type] = &m;
        }
    }
    for (size_t type = 0; type < table_size; ++type) {
        const model_attr *last = last_of[type];
        if (last == nullptr) {
            FUZZ_CHECK(table[type].data == nullptr && table[type].len == 0);
        } else {
            FUZZ_CHECK(table[type].data == area.data + last->offset &&
                       table[type].len == last->len);
        }
    }
}

// A message: its area when the envelope holds, as genl_message_attrs finds it.
void check_message(const uint8_t *msg, size_t len, size_t table_size)
{
    genl_attr area{msg, 1};
    const int got = genl_message_attrs(msg, len, &area);
    const uint32_t nlmsg_len = len >= 4 ? le(msg, 4) : 0;
    const bool whole = len >= 16 && nlmsg_len >= 20 && nlmsg_len <= len;
    if (!whole || nlmsg_len - 20 > 65535) {
        FUZZ_CHECK(got == -1 && area.data == nullptr && area.len == 0);
        FUZZ_CHECK(errno == (whole ? EMSGSIZE : EPROTO));
        return;
    }
    FUZZ_CHECK(got == 0 && area.data == msg + 20 && area.len == nlmsg_len - 20);
    check_area(area, table_size, 3);
}

// What the builder's program put: a leaf's type and bytes, or a nest's
// type and what it holds.
struct node {
    uint16_t type;
    bool nest;
    std::vector<uint8_t> payload;
    std::vector<node> children;
};

// The attributes of `area` as a tree must be `expected`, read with the cursor.
void check_tree(const genl_attr &area, const std::vector<node> &expected)
{
    genl_attr_cursor cursor;
    genl_attr_cursor_init(&cursor, &area);
    genl_attr_entry entry = GENL_ATTR_ENTRY_INIT;
    for (const node &n : expected) {
        FUZZ_CHECK(genl_attr_next(&cursor, &entry) == 1);
        FUZZ_CHECK(entry.type == (n.type & 0x3FFF));
        if (n.nest) {
            FUZZ_CHECK((entry.flags & NLA_F_NESTED) != 0);
            check_tree(entry.payload, n.children);
        } else {
            FUZZ_CHECK(entry.payload.len == n.payload.size());
            FUZZ_CHECK(n.payload.empty() ||
                       std::memcmp(entry.payload.data, n.payload.data(), n.payload.size()) == 0);
        }
    }
    FUZZ_CHECK(genl_attr_next(&cursor, &entry) == 0);
}

// Runs the program in `input` over a builder of `capacity` bytes. Each op is
// a byte: 0-3 puts a leaf of a type and length that follow, 4 opens a nest of
// a type that follows, 5 closes the innermost, anything else ends.
void check_builder(fuzz_input::reader &input, size_t capacity)
{
    std::vector<uint8_t> buffer(capacity > 0 ? capacity : 1);
    genl_builder b;
    const int init = genl_builder_init(&b, buffer.data(), capacity);
    FUZZ_CHECK((init == 0) == (capacity >= 20));
    std::vector<node> top;
    std::vector<std::vector<node> *> open{&top};
    std::vector<int> handles;
    size_t used = 20; // what the request takes, computed here
    bool failed = init != 0;
    for (int ops = 0; ops < 256 && input.rest_size() > 0; ++ops) {
        const uint32_t op = input.take(1);
        const auto type = static_cast<uint16_t>(input.take(2));
        int got;
        if (op <= 3) {
            const size_t len = input.take(1) * (op + 1);
            std::vector<uint8_t> payload(len, static_cast<uint8_t>(ops));
            got = genl_builder_put(&b, type, payload.data(), len);
            const bool fits = !failed && used + (4 + len + 3) / 4 * 4 <= capacity;
            FUZZ_CHECK((got == 0) == fits);
            if (fits) {
                used += (4 + len + 3) / 4 * 4;
                open.back()->push_back(node{type, false, payload, {}});
            }
        } else if (op == 4) {
            got = genl_builder_nest_begin(&b, type);
            const bool fits = !failed && used + 4 <= capacity;
            FUZZ_CHECK((got >= 0) == fits);
            if (fits) {
                used += 4;
                open.back()->push_back(node{type, true, {}, {}});
                open.push_back(&open.back()->back().children);
                handles.push_back(got);
            }
        } else if (op == 5 && !handles.empty()) {
            got = genl_builder_nest_end(&b, handles.back());
            // Every nest here is far below 64 KiB.
            FUZZ_CHECK((got == 0) == !failed);
            handles.pop_back();
            open.pop_back();
        } else {
            break;
        }
        failed = failed || got < 0;
        FUZZ_CHECK(failed == (b.error != 0));
    }
    if (failed) {
        FUZZ_CHECK(b.error == EMSGSIZE);
        FUZZ_CHECK(genl_builder_put(&b, 1, nullptr, 0) == -1);
        return;
    }
    while (!handles.empty()) {
        FUZZ_CHECK(genl_builder_nest_end(&b, handles.back()) == 0);
        handles.pop_back();
    }
    FUZZ_CHECK(b.len == used);
    check_tree(genl_attr{buffer.data() + 20, static_cast<uint16_t>(used - 20)}, top);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input::reader input(data, size);
    const uint32_t mode = input.take(1);
    const size_t table_size = input.take(1) % 65;
    if (mode & 2) {
        // Small enough that programs run out of room.
        check_builder(input, input.take(2) % 2048);
        return 0;
    }
    const size_t length = input.rest_size() < 65535 ? input.rest_size() : 65535;
    const guarded_record record(input.rest(), length, static_cast<ssize_t>(length),
                                length > 0 ? length : 1);
    if (mode & 1) {
        check_message(record.bytes(), length, table_size);
    } else {
        check_area(genl_attr{record.bytes(), static_cast<uint16_t>(length)}, table_size, 3);
    }
    return 0;
}
