/*
 * Turns raw generic netlink messages into facts and readable text: what a family reply holds, why
 * a reply or message was refused, and how nested attributes look. The first half rests on the
 * library's internal walk and checks, while the second uses the public attribute cursor. Policy
 * messages are gathered by read_policy_message into a family_policy, which layout_for turns into a
 * starting level, and put_area follows that level to tell nests from plain payloads. Names and
 * pointers handed out mostly point into the caller's buffers, so those must outlive the results.
 * Text goes into caller-sized buffers.
 */
#include "tool/genl_probe.h"

#include <cerrno>
#include <cstdarg>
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
    // The terminator has to lie within len bytes, since the pointer is later used as a C string by
    // strcmp and printf-style calls. An empty payload has no terminator either and gives "?". On
    // success the result points into the message itself, with nothing copied.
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

// Counts entries past the table's end but stores only the first MAX_LISTED_GROUPS, so group_count
// can exceed the number of filled slots. Readers of out->groups have to clamp it, as find_group
// does. A malformed entry ends the loop just as the end of the nest does, and what was read before
// it stays.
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

// Defaults are written before the first check, so a false return still leaves name "?", id -1 and
// no groups. A true return vouches for the header and command only: the attribute walk may have
// stopped early at a malformed attribute, with later fields left at their defaults. The groups
// array is not cleared, so slots beyond group_count hold nothing meaningful.
bool read_family_info(const uint8_t *msg, size_t len, family_info *out)
{
    out->name = "?";
    out->id = -1;
    out->size = 0;
    out->group_count = 0;
    // Comes before header_of, which reads the netlink header from msg, and before the command byte
    // behind it is looked at.
    if (len < genl::ATTRS_OFFSET) {
        return false;
    }
    const nlmsghdr header = genl::header_of(msg);
    // Bounds nlmsg_len from both sides: the lower one keeps the subtraction below from wrapping,
    // the upper one keeps the walk inside the bytes the caller has.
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
            // A repeated name or id attribute overwrites the earlier one, so the last one counts.
            out->name = text_of(payload, genl::payload_size(attr));
        } else if (attr.type == CTRL_ATTR_FAMILY_ID &&
                   genl::payload_size(attr) >= sizeof(uint16_t)) {
            // Only the first two bytes are used, so a longer payload is accepted here. A shorter
            // one leaves id as it was.
            out->id = genl::load_u16(payload);
        } else if (attr.type == CTRL_ATTR_MCAST_GROUPS && out->group_count == 0) {
            // Runs only while no group has been counted, because read_groups appends at
            // group_count and a second list would otherwise be mixed into the first.
            read_groups(msg, attr, out);
        }
    }
    return true;
}

// Gives the first listed group with that name, as a pointer into family, or nullptr. Groups
// counted beyond MAX_LISTED_GROUPS were never stored and can't be found. A match may still lack an
// id, so has_id is to be looked at before id is used.
const group_info *find_group(const family_info &family, const char *name)
{
    const uint32_t listed =
        family.group_count < MAX_LISTED_GROUPS ? family.group_count : MAX_LISTED_GROUPS;
    for (uint32_t i = 0; i < listed; ++i) {
        if (std::strcmp(family.groups[i].name, name) == 0) {
            return &family.groups[i];
        }
    }
    return nullptr;
}

// Copies at most the size of the view's buffer, zeroes the rest, and runs the library's check on
// the copy. A longer message is cut silently and leaves received equal to the buffer size, which
// is the sign describe_reply_refusal goes by to tell an oversized reply from one that arrived
// short.
void view_reply(const uint8_t *msg, size_t len, reply_view *out)
{
    const size_t taken = len < sizeof out->bytes ? len : sizeof out->bytes;
    std::memset(out->bytes, 0, sizeof out->bytes);
    std::memcpy(out->bytes, msg, taken);
    out->received = static_cast<ssize_t>(taken);
    out->check = genl::check_family_reply(out->bytes, out->received, &out->parsed);
}

// Each case fills text and returns. Only error_message uses the error argument, so the caller has
// to supply the controller's error for that verdict; position matters only for the
// malformed-attribute and misplaced-groups cases.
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
        // A full buffer means the reply was capped by the reader's own limit, so the message names
        // that limit. With fewer bytes, the sender's length simply promises more than came.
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
    // Reached only by a verdict outside the cases above. The switch has no default, which lets the
    // compiler's switch warning point at a newly added verdict without a case.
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
        // The order of these tests picks the most specific cause. A datagram larger than what was
        // received did not fit the record, whatever its header says. Next come fewer than 16
        // bytes, then exactly 16, where the header is whole but no command follows, and last a
        // length field that claims more than arrived.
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

bool reply_accepted(const reply_view &view)
{
    return view.check.verdict == genl::reply_verdict::accepted;
}

// Meaningful only once reply_accepted is true, as the name offset and id come from the parsed
// reply. The name points into view.bytes, so the result must not outlive the view or be used after
// view_reply refills it.
group_info first_group(const reply_view &view)
{
    return {reinterpret_cast<const char *>(view.bytes) + view.parsed.name_offset,
            view.parsed.group_id, true};
}

// Fills why on every call, with "accepted" when the message passes, so its text alone is no sign
// of failure; the return value is. The attribute spans that the check needs room for are dropped
// here.
bool judge_message(const genl_msg &msg, ssize_t datagram, ssize_t received, int32_t family_id,
                   int32_t command, int32_t attr_count, char *why, size_t size)
{
    genl::attr_ref spans[genl::MAX_ATTRS];
    const genl::message_check check =
        genl::check_driver_message(msg, received, family_id, command, attr_count, spans);
    describe_message_refusal(check, msg, datagram, received, family_id, command, attr_count, why,
                             size);
    return check.verdict == genl::message_verdict::accepted;
}

genl::attr_walk received_walk(const genl_msg &msg, ssize_t received)
{
    // The smaller of the claimed and the arrived length ends the walk: with nlmsg_len 60 and 48
    // bytes received it stops at byte 48. The subtraction below is done on signed values, so a
    // message shorter than ATTRS_OFFSET gives a negative size instead of a huge one.
    const uint32_t end = msg.hdr.nlmsg_len < static_cast<uint32_t>(received)
                             ? msg.hdr.nlmsg_len
                             : static_cast<uint32_t>(received);
    return {genl::ATTRS_OFFSET,
            static_cast<int32_t>(end) - static_cast<int32_t>(genl::ATTRS_OFFSET)};
}

// Returns -1 when the walk ends on anything but a clean end, even if sound attributes came before.
// Zero therefore means an empty but well-formed area.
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
    // Shifting a 64-bit value by 64, or by the wrapped count that width 0 would give, is
    // undefined, so these widths leave early with the value converted whole.
    if (width == 0 || width >= sizeof value) {
        return static_cast<int64_t>(value);
    }
    const unsigned bits = static_cast<unsigned>(width * 8);
    // Flipping the sign bit and then subtracting its weight extends the sign without a branch. For
    // width 1 the weight is 128: 0xff becomes 0x7f, and 127 - 128 gives -1, while 0x7f becomes
    // 0xff, and 255 - 128 gives 127 again.
    const uint64_t sign = uint64_t{1} << (bits - 1);
    const uint64_t low = value & ((uint64_t{1} << bits) - 1);
    // Two's complement of the width, widened: the sign bit's weight is negative.
    return static_cast<int64_t>(low ^ sign) - static_cast<int64_t>(sign);
}

// Only the widths 1, 2, 4 and 8 count as numbers. For other lengths, zero included, it returns
// false and leaves *value untouched, so the caller must not read it then.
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

namespace probe {

namespace {

// Each attribute of `area`, to `visit`, with the public cursor; false when
// one is malformed or `visit` says so.
template <typename Visit> bool each_attribute(const genl_attr &area, Visit visit)
{
    genl_attr_cursor cursor;
    genl_attr_cursor_init(&cursor, &area);
    genl_attr_entry entry = GENL_ATTR_ENTRY_INIT;
    for (;;) {
        const int step = genl_attr_next(&cursor, &entry);
        // Zero is the clean end of the area and a negative step a malformed attribute, so only the
        // first counts as success.
        if (step <= 0) {
            return step == 0;
        }
        if (!visit(entry)) {
            return false;
        }
    }
}

// The u32 payload of `entry`, when it is exactly 4 bytes.
bool u32_of(const genl_attr_entry &entry, uint32_t *value)
{
    return genl_attr_u32(&entry.payload, value) == 0;
}

// CTRL_ATTR_OP_POLICY: {command: {CTRL_ATTR_POLICY_DO, CTRL_ATTR_POLICY_DUMP}}.
// With `policy` nullptr only checked.
bool take_op_policies(const genl_attr &nest, family_policy *policy)
{
    return each_attribute(nest, [&](const genl_attr_entry &op) {
        // Both start at NO_POLICY, so an operation that names only one of them stores "none" for
        // the other. Operation 3 with just a DO index of 2 gives do_policy[3] = 2 and
        // dump_policy[3] = NO_POLICY, replacing what an earlier entry for 3 had stored.
        uint32_t do_policy = NO_POLICY;
        uint32_t dump_policy = NO_POLICY;
        const bool sound = each_attribute(op.payload, [&](const genl_attr_entry &which) {
            if (which.type == CTRL_ATTR_POLICY_DO) {
                return u32_of(which, &do_policy);
            }
            if (which.type == CTRL_ATTR_POLICY_DUMP) {
                return u32_of(which, &dump_policy);
            }
            return true;
        });
        // Generic netlink commands are 8 bits wide and index these arrays, so an operation type
        // above 255 is passed over without making the message malformed.
        if (sound && policy != nullptr && op.type <= UINT8_MAX) {
            policy->do_policy[op.type] = do_policy;
            policy->dump_policy[op.type] = dump_policy;
        }
        return sound;
    });
}

// When the table is full the nest is dropped and nests_lost is set, which tells a reader that some
// nests may be shown as plain bytes.
void keep_nest(family_policy *policy, const policy_nest &nest)
{
    if (policy->nest_count < MAX_POLICY_NESTS) {
        policy->nests[policy->nest_count++] = nest;
    } else {
        policy->nests_lost = true;
    }
}

// CTRL_ATTR_POLICY: {policy index: {attribute type: {NL_POLICY_TYPE_ATTR_...}}}.
// With `policy` nullptr only checked.
bool take_policies(const genl_attr &nest, family_policy *policy)
{
    return each_attribute(nest, [&](const genl_attr_entry &table) {
        return each_attribute(table.payload, [&](const genl_attr_entry &attribute) {
            // Type and inner index are separate fields that may come in either order, so both are
            // gathered before anything is kept. A nested attribute without an index is still
            // recorded, with NO_POLICY as its inner policy. Table 0, attribute 2, type nested,
            // index 1 gives a nest {0, 2, false, 1}, by which nest_of goes from policy 0 to policy
            // 1 at attribute 2.
            uint32_t kind = NL_ATTR_TYPE_INVALID;
            uint32_t inner = NO_POLICY;
            const bool sound = each_attribute(attribute.payload, [&](const genl_attr_entry &field) {
                if (field.type == NL_POLICY_TYPE_ATTR_TYPE) {
                    return u32_of(field, &kind);
                }
                if (field.type == NL_POLICY_TYPE_ATTR_POLICY_IDX) {
                    return u32_of(field, &inner);
                }
                return true;
            });
            if (sound && policy != nullptr &&
                (kind == NL_ATTR_TYPE_NESTED || kind == NL_ATTR_TYPE_NESTED_ARRAY)) {
                keep_nest(policy,
                          {table.type, attribute.type, kind == NL_ATTR_TYPE_NESTED_ARRAY, inner});
            }
            return sound;
        });
    });
}

// The message's attributes read; with `policy` nullptr only checked.
bool take_policy_message(const genl_attr &area, family_policy *policy)
{
    return each_attribute(area, [&](const genl_attr_entry &attr) {
        if (attr.type == CTRL_ATTR_OP_POLICY) {
            return take_op_policies(attr.payload, policy);
        }
        if (attr.type == CTRL_ATTR_POLICY) {
            return take_policies(attr.payload, policy);
        }
        return true;
    });
}

// Where an attribute's nest stands: under a policy, or, for the elements of
// a nested array, each attribute a nest under that policy.
struct nest_level {
    uint32_t policy;
    bool elements;
    bool top; // the message's own attributes
};

// Whether `attr` at `level` is shown as a nest, and the level of what it holds.
bool nest_of(const attr_layout &layout, const nest_level &level, const genl_attr_entry &attr,
             nest_level *inner)
{
    // An element's type is just its place in the array, so it is not looked up. It opens a normal
    // level under the same policy: an array ruled by policy 3 gives {3, elements}, and each
    // element then gives {3, not elements}, where types are looked up again.
    if (level.elements) {
        *inner = {level.policy, false, false};
        return true;
    }
    if (layout.policy != nullptr && level.policy != NO_POLICY) {
        for (uint32_t i = 0; i < layout.policy->nest_count; ++i) {
            const policy_nest &nest = layout.policy->nests[i];
            if (nest.policy == level.policy && nest.type == attr.type) {
                *inner = {nest.inner, nest.array, false};
                return true;
            }
        }
    }
    // The controller's lists of operations and groups: nests of entries
    // that the kernel sends without NLA_F_NESTED, and that no policy names.
    if (layout.controller && level.top &&
        (attr.type == CTRL_ATTR_OPS || attr.type == CTRL_ATTR_MCAST_GROUPS)) {
        *inner = {NO_POLICY, true, false};
        return true;
    }
    if ((attr.flags & NLA_F_NESTED) != 0) {
        *inner = {NO_POLICY, false, false};
        return true;
    }
    return false;
}

// A text built piece by piece, as snprintf would build it whole.
struct text_out {
    char *text;
    size_t size;
    size_t len; // of the whole text, however much of it fits
};

// Appends at len and advances it by the full length of the piece, even if only part of it fits.
// With size 8 and 5 characters in place, room is 3: a three-character piece stores two and the
// terminator, and len becomes 8. From then on room is 0, and vsnprintf, which allows a null buffer
// with size 0, only measures.
[[gnu::format(printf, 2, 0)]] void vput(text_out *out, const char *format, va_list args)
{
    const size_t room = out->len < out->size ? out->size - out->len : 0;
    // The caller started `args`; the analyzer cannot see that for a va_list parameter.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const int n = std::vsnprintf(room > 0 ? out->text + out->len : nullptr, room, format, args);
    if (n > 0) {
        out->len += static_cast<size_t>(n);
    }
}

[[gnu::format(printf, 2, 3)]] void put(text_out *out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vput(out, format, args);
    va_end(args);
}

// An attribute as bytes: its type as sent, flag bits and all.
void put_flat(text_out *out, const genl_attr_entry &attr)
{
    const uint8_t *payload = attr.payload.data;
    const size_t len = attr.payload.len;
    put(out, "type %u len %zu", static_cast<unsigned>(attr.type | attr.flags), len);
    if (len > 0) {
        put(out, " hex");
    }
    for (size_t i = 0; i < len; ++i) {
        put(out, " %02x", payload[i]);
    }
    uint64_t number;
    if (payload_number(payload, len, &number)) {
        put(out, " = %llu", static_cast<unsigned long long>(number));
        const int64_t signed_number = signed_reading(number, len);
        if (signed_number < 0) {
            put(out, " (signed %lld)", static_cast<long long>(signed_number));
        }
    }
}

// One area being shown: its cursor, its level and its next position.
struct area_frame {
    genl_attr_cursor cursor;
    nest_level level;
    int position;
};

// The attributes of `area` at `level`, each nest's own inside braces, to a
// depth of MAX_NEST_DEPTH; a malformed attribute ends its area, and the
// enclosing one goes on.
void put_area(text_out *out, const genl_attr &area, const attr_layout &layout,
              const nest_level &level)
{
    // One slot more than MAX_NEST_DEPTH, because the area itself takes slot 0 and depth can then
    // rise to MAX_NEST_DEPTH.
    area_frame stack[MAX_NEST_DEPTH + 1];
    int depth = 0;
    genl_attr_cursor_init(&stack[0].cursor, &area);
    stack[0].level = level;
    stack[0].position = 0;
    genl_attr_entry attr = GENL_ATTR_ENTRY_INIT;
    while (depth >= 0) {
        area_frame &frame = stack[depth];
        const int step = genl_attr_next(&frame.cursor, &attr);
        // A malformed attribute gets its position printed too, so the text shows where the area
        // broke off; only the clean end prints none.
        if (step != 0) {
            const int position = frame.position++;
            if (frame.level.top) {
                put(out, " | %d: ", position);
            } else {
                put(out, position == 0 ? "%d: " : "; %d: ", position);
            }
        }
        // Both a clean end and a malformed attribute close this area and resume the enclosing one
        // at its own cursor. The area at depth 0 has no brace to close, and leaving it takes depth
        // to -1, which ends the loop.
        if (step <= 0) {
            if (step < 0) {
                put(out, "malformed");
            }
            if (depth > 0) {
                put(out, "}");
            }
            --depth;
            continue;
        }
        nest_level inner{};
        // At the deepest level a nest is printed as plain bytes instead of being entered, which
        // keeps depth inside the stack.
        if (depth < MAX_NEST_DEPTH && nest_of(layout, frame.level, attr, &inner)) {
            put(out, "type %u len %u nest {", attr.type, attr.payload.len);
            ++depth;
            genl_attr_cursor_init(&stack[depth].cursor, &attr.payload);
            stack[depth].level = inner;
            stack[depth].position = 0;
        } else {
            put_flat(out, attr);
        }
    }
}

// An area of `size` bytes at `at` as one genl_attr; an area is at most what
// its 16-bit length holds, as any netlink message's is.
genl_attr area_of(const uint8_t *at, size_t size)
{
    // Clamped before the cast, because the cast alone would wrap: 65540 bytes would turn into an
    // area of 4.
    return {at, static_cast<uint16_t>(size < UINT16_MAX ? size : UINT16_MAX)};
}

constexpr size_t NETLINK_HEADER = NLMSG_HDRLEN;
constexpr size_t BOTH_HEADERS = NLMSG_HDRLEN + GENL_HDRLEN;

} // namespace

// Entries are set to NO_POLICY, the value that layout_for and nest_of test for. The nests
// themselves need no clearing, as nest_count bounds their use. Since read_policy_message adds to
// what a policy already holds, gathering for another family has to begin with this.
void clear_policy(family_policy *policy)
{
    for (uint32_t &index : policy->do_policy) {
        index = NO_POLICY;
    }
    for (uint32_t &index : policy->dump_policy) {
        index = NO_POLICY;
    }
    policy->nest_count = 0;
    policy->nests_lost = false;
}

// Adds one message to the policy and can be called for each message of a dump in turn. It returns
// false, with the policy unchanged, for anything but a well-formed policy message from the
// controller.
bool read_policy_message(const uint8_t *msg, size_t len, family_policy *policy)
{
    genl_attr area;
    if (genl_message_attrs(msg, len, &area) != 0) {
        return false;
    }
    nlmsghdr header;
    // Copied out rather than read through a cast pointer, since msg is a plain byte pointer with
    // no promise of alignment.
    std::memcpy(&header, msg, sizeof header);
    if (header.nlmsg_type != GENL_ID_CTRL || msg[NETLINK_HEADER] != CTRL_CMD_GETPOLICY) {
        return false;
    }
    // Checked whole first, so that a malformed message adds nothing.
    return take_policy_message(area, nullptr) && take_policy_message(area, policy);
}

attr_layout layout_for(const family_policy *policy, uint16_t family_id, uint8_t command,
                       bool dumped)
{
    attr_layout layout{policy, NO_POLICY, family_id == GENL_ID_CTRL};
    if (policy != nullptr) {
        // The policy for the way the command was used comes first, the other one only where that
        // is missing. A dump of a command with no dump policy but do policy 2 starts at 2. With
        // neither, or without a policy at all, top stays NO_POLICY and nests show only by flag or
        // as the controller's lists.
        const uint32_t first = dumped ? policy->dump_policy[command] : policy->do_policy[command];
        const uint32_t second = dumped ? policy->do_policy[command] : policy->dump_policy[command];
        layout.top = first != NO_POLICY ? first : second;
    }
    return layout;
}

// Returns the length of the whole text as snprintf does, so a result of text_size or more means it
// was cut. The layout's policy pointer is followed during the call and must still be valid.
size_t format_attributes(const uint8_t *area, size_t size, const attr_layout &layout, char *text,
                         size_t text_size)
{
    text_out out{text, text_size, 0};
    // An area without attributes prints nothing, so the text has to be made an empty string
    // beforehand.
    if (text_size > 0) {
        text[0] = '\0';
    }
    put_area(&out, area_of(area, size), layout, {layout.top, false, true});
    return out.len;
}

// Reads are bounded by received, while length is only printed, so the text can name a datagram's
// full size though fewer bytes were kept. A negative dumped_command means the message is not from
// a dump; otherwise it names the command whose dump policy applies, in place of the command byte
// in the message.
size_t format_message(const uint8_t *msg, size_t received, size_t length,
                      const family_policy *policy, int dumped_command, char *text, size_t size)
{
    text_out out{text, size, 0};
    if (size > 0) {
        text[0] = '\0';
    }
    put(&out, "%zu bytes", length);
    if (received < NETLINK_HEADER) {
        put(&out, ", shorter than a netlink header");
        return out.len;
    }
    nlmsghdr header;
    std::memcpy(&header, msg, sizeof header);
    put(&out, ", family %u", header.nlmsg_type);
    if (received > NETLINK_HEADER) {
        put(&out, ", command %u", msg[NETLINK_HEADER]);
    }
    // As far as nlmsg_len and what arrived go.
    const size_t end = header.nlmsg_len < received ? header.nlmsg_len : received;
    const genl_attr area =
        end > BOTH_HEADERS ? area_of(msg + BOTH_HEADERS, end - BOTH_HEADERS) : genl_attr{msg, 0};
    // A first pass only counts, so the total stands ahead of the list. If it meets a malformed
    // attribute the count is left out, yet put_area below still shows the attributes up to that
    // point.
    int count = 0;
    if (each_attribute(area, [&](const genl_attr_entry &) {
            ++count;
            return true;
        })) {
        put(&out, ", %d attribute%s", count, count == 1 ? "" : "s");
    } else {
        put(&out, ", malformed attributes");
    }
    const bool dumped = dumped_command >= 0;
    const uint8_t command = dumped                      ? static_cast<uint8_t>(dumped_command)
                            : received > NETLINK_HEADER ? msg[NETLINK_HEADER]
                                                        : 0;
    const attr_layout layout = layout_for(policy, header.nlmsg_type, command, dumped);
    put_area(&out, area, layout, {layout.top, false, true});
    return out.len;
}

} // namespace probe
