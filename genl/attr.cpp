/*
 * Turns received attributes into typed values, and the channel's enum values into text for people.
 * The number readers share one template that demands the exact payload size and reports 0 or -1,
 * so a caller must check the result before using the value. The string reader returns a pointer
 * into the attribute's own payload, which is good only as long as that buffer. The text functions
 * return string literals, which must not be freed. Nothing here keeps state.
 */
#include <cstring>

#include "genl/channel.h"

namespace {

// Copies the payload into *value when it is exactly the value's size.
template <typename T> int read_exact(const genl_attr *attr, T *value)
{
    // A shorter or longer payload is refused, not widened or cut: a 2-byte payload read as u32
    // gives -1. *value is then left as it was.
    if (attr == nullptr || attr->data == nullptr || attr->len != sizeof(T)) {
        return -1;
    }
    // Netlink aligns payloads to 4 bytes only, so a 64-bit value may be misaligned for a direct
    // load; memcpy has no such need. The bytes keep their order, so a value sent in network order
    // is still to be converted by the caller.
    std::memcpy(value, attr->data, sizeof(T));
    return 0;
}

} // namespace

extern "C" int genl_attr_u8(const genl_attr *attr, uint8_t *value)
{
    return read_exact(attr, value);
}

extern "C" int genl_attr_u16(const genl_attr *attr, uint16_t *value)
{
    return read_exact(attr, value);
}

extern "C" int genl_attr_u32(const genl_attr *attr, uint32_t *value)
{
    return read_exact(attr, value);
}

extern "C" int genl_attr_u64(const genl_attr *attr, uint64_t *value)
{
    return read_exact(attr, value);
}

extern "C" int genl_attr_s32(const genl_attr *attr, int32_t *value)
{
    return read_exact(attr, value);
}

extern "C" int genl_attr_s64(const genl_attr *attr, int64_t *value)
{
    return read_exact(attr, value);
}

extern "C" const char *genl_attr_string(const genl_attr *attr)
{
    // The zero must lie within len: "lo" with len 3 is accepted, with len 2 it gives null, as does
    // an empty payload. Without this check a caller's strlen could run past the attribute. Bytes
    // after the first zero are not part of the text.
    if (attr == nullptr || attr->data == nullptr ||
        std::memchr(attr->data, '\0', attr->len) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const char *>(attr->data);
}

extern "C" const char *genl_open_step_text(genl_open_step step)
{
    // There is no default case, so that compilers which check switches over enums can warn when a
    // new step has no text. The same holds for the three switches below.
    switch (step) {
    case GENL_STEP_NONE:
        return "nothing failed";
    case GENL_STEP_ARGUMENT:
        return "a name is empty or longer than 15 characters";
    case GENL_STEP_SOCKET:
        return "creating a generic netlink socket";
    case GENL_STEP_BIND:
        return "binding a generic netlink socket";
    case GENL_STEP_CTRL_GROUP:
        return "joining the controller's notification group";
    case GENL_STEP_SEND:
        return "sending the family request";
    case GENL_STEP_RECEIVE:
        return "receiving the controller's reply";
    case GENL_STEP_REPLY:
        return "reading the controller's reply";
    case GENL_STEP_GROUP:
        return "finding the multicast group";
    case GENL_STEP_JOIN:
        return "joining the multicast group";
    }
    // Reached by a number that is no enumerator, which a C caller can pass; the result is
    // therefore never null.
    return "unknown step";
}

extern "C" const char *genl_reply_reason_text(genl_reply_reason reason)
{
    switch (reason) {
    case GENL_REPLY_OK:
        return "accepted";
    case GENL_REPLY_NOT_A_MESSAGE:
        return "malformed: not a whole netlink message";
    case GENL_REPLY_CUT:
        return "malformed: cut short";
    case GENL_REPLY_ERROR:
        return "the controller answered an error";
    case GENL_REPLY_OTHER_COMMAND:
        return "not a family reply";
    case GENL_REPLY_MALFORMED_ATTRIBUTE:
        return "malformed: an attribute has a bad length";
    case GENL_REPLY_NO_FAMILY_ID:
        return "malformed: no family id";
    case GENL_REPLY_MALFORMED_GROUP:
        return "malformed: a multicast group without its id or a terminated name";
    }
    return "unknown reason";
}

extern "C" const char *genl_event_kind_text(genl_event_kind kind)
{
    switch (kind) {
    case GENL_EVENT_TIMEOUT:
        return "time-out";
    case GENL_EVENT_MESSAGE:
        return "message";
    case GENL_EVENT_REFUSED:
        return "refused";
    case GENL_EVENT_OVERRUN:
        return "overrun: messages were lost";
    case GENL_EVENT_FAMILY_REMOVED:
        return "family removed";
    case GENL_EVENT_FAMILY_ADDED:
        return "family added";
    case GENL_EVENT_FAILED:
        return "failed";
    }
    return "unknown event";
}

extern "C" const char *genl_refusal_text(genl_refusal refusal)
{
    switch (refusal) {
    case GENL_REFUSAL_NONE:
        return "not refused";
    case GENL_REFUSAL_CUT:
        return "cut short";
    case GENL_REFUSAL_TOO_LARGE:
        return "larger than the buffer";
    case GENL_REFUSAL_OTHER_FAMILY:
        return "another family";
    case GENL_REFUSAL_MALFORMED_ATTRIBUTE:
        return "malformed: an attribute has a bad length";
    case GENL_REFUSAL_ERROR:
        return "an error message";
    }
    return "unknown refusal";
}
