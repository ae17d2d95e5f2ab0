// The channel's words: the enums' static texts, and why an open failed as
// one line, as beeperkit-genl has always worded it.
#include "genl/internal/channel_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "genl/channel.h"

namespace genl {

// Words the errno a controller answered with, given as a positive number. The tests run from the
// most specific to the general line at the end. The result is snprintf's: the length the whole
// text needs without its terminating zero, so a value of size or more means that the text was cut.
int controller_error_text(int error, const char *asked, char *text, size_t size)
{
    // A null name counts as length 0, so EINVAL then gets the general wording instead of a remark
    // on the name's length.
    const size_t name_len = asked != nullptr ? std::strlen(asked) : 0;
    if (error == 0) {
        return std::snprintf(text, size,
                             "the controller answered with an acknowledgement, not a family");
    }
    if (error == ENOENT) {
        return std::snprintf(text, size,
                             "no family of that name is registered (the controller answered "
                             "error %d, %s)",
                             error, std::strerror(error));
    }
    // EINVAL alone does not say what was wrong, so the name is blamed only when it is really too
    // long. With GENL_NAMSIZ at 16, a 16-character name is worded as "at most 15 characters, this
    // one has 16", while a 15-character one falls through to the general line.
    if (error == EINVAL && name_len > GENL_NAMSIZ - 1) {
        return std::snprintf(text, size,
                             "a family name has at most %d characters, this one has %zu (the "
                             "controller answered error %d, %s)",
                             GENL_NAMSIZ - 1, name_len, error, std::strerror(error));
    }
    return std::snprintf(text, size, "the controller answered error %d (%s)", error,
                         std::strerror(error));
}

} // namespace genl

namespace {

// An enum's value as the int a C caller may have put there, any int: read
// as its bytes, since a C++ load of a value outside the enumeration's range
// is undefined.
template <typename E> int value_of(const E &e)
{
    // The copy below takes sizeof(int) bytes from the enum; were the enum smaller, it would read
    // past its end.
    static_assert(sizeof(E) == sizeof(int), "a C enum is passed as an int");
    int value;
    std::memcpy(&value, &e, sizeof value);
    return value;
}

// The enums' texts by the int value, defined with their C entry points below.
const char *step_text(int step);
const char *reason_text(int reason);

// Whether a name is one that an open takes: 1 to 15 characters.
bool name_taken(const char *name)
{
    // The name must not be null here; callers test that first. The bound is strict because
    // GENL_NAMSIZ counts the terminating zero.
    const size_t len = std::strlen(name);
    return len >= 1 && len < GENL_NAMSIZ;
}

// Finds out again which argument was at fault, since the error record holds only a step, an errno
// and a reason. It therefore needs the same names that the open was given. EBUSY is tested first
// because it concerns the channel, whatever the names look like, and the null test must stay ahead
// of name_taken, which calls strlen.
int argument_text(const genl_open_error &why, const char *family_name, const char *group_name,
                  char *text, size_t size)
{
    if (why.error == EBUSY) {
        return std::snprintf(text, size, "the channel is open already");
    }
    if (family_name == nullptr) {
        return std::snprintf(text, size, "no family name was given");
    }
    if (!name_taken(family_name)) {
        return std::snprintf(text, size, "a family name has 1 to %d characters, this one has %zu",
                             GENL_NAMSIZ - 1, std::strlen(family_name));
    }
    // A null group name is no fault and is passed over, but an empty one is refused like one that
    // is too long.
    if (group_name != nullptr && !name_taken(group_name)) {
        return std::snprintf(text, size, "a group name has 1 to %d characters, this one has %zu",
                             GENL_NAMSIZ - 1, std::strlen(group_name));
    }
    // Both names passed the tests, so only the step and its errno are left to tell.
    return std::snprintf(text, size, "%s failed: %s", step_text(value_of(why.step)),
                         std::strerror(why.error));
}

// The step decides which other fields are read: the reason counts only for a refused reply, and
// the errno is left out where no errno explains the failure. The step is switched on as an int so
// that a number outside the enum still reaches the default.
int open_error_text(const genl_open_error &why, const char *family_name, const char *group_name,
                    char *text, size_t size)
{
    switch (value_of(why.step)) {
    case GENL_STEP_NONE:
        return std::snprintf(text, size, "nothing failed");
    case GENL_STEP_ARGUMENT:
        return argument_text(why, family_name, group_name, text, size);
    case GENL_STEP_REPLY:
        // Only GENL_REPLY_ERROR brings an errno from the controller; any other reason is worded by
        // itself, without why.error.
        if (value_of(why.reason) != GENL_REPLY_ERROR) {
            return std::snprintf(text, size, "the controller's reply is refused: %s",
                                 reason_text(value_of(why.reason)));
        }
        // ENOENT gets its own wording here, so the ENOENT line of controller_error_text is not
        // reached from an open. An error of 0 does go on to it and is worded as a bare
        // acknowledgement.
        if (why.error == ENOENT) {
            return std::snprintf(text, size,
                                 "no such family (the controller answered error %d, %s)", why.error,
                                 std::strerror(why.error));
        }
        return genl::controller_error_text(why.error, family_name, text, size);
    case GENL_STEP_GROUP:
        if (group_name != nullptr) {
            return std::snprintf(text, size, "the family has no multicast group named %s",
                                 group_name);
        }
        return std::snprintf(text, size, "the family has no multicast group");
    // Steps that are one system call each land here, as do numbers that match no step. A failed
    // bind reads "binding a generic netlink socket failed: " and then the errno's text.
    default:
        return std::snprintf(text, size, "%s failed: %s", step_text(value_of(why.step)),
                             std::strerror(why.error));
    }
}

} // namespace

// A null why is worded as "nothing failed". The result follows snprintf, so a caller can compare
// it with size to see whether the text was cut.
extern "C" int genl_open_error_text(const genl_open_error *why, const char *family_name,
                                    const char *group_name, char *text, size_t size)
{
    // Saved before any wording, since snprintf and strerror may change errno and the caller may
    // still want to read it.
    const int caller_errno = errno;
    const genl_open_error none{GENL_STEP_NONE, 0, GENL_REPLY_OK};
    const genl_open_error &worded = why != nullptr ? *why : none;
    int length = open_error_text(worded, family_name, group_name, text, size);
    if (length < 0) {
        // No format here can fail, but a text is promised all the same.
        length = std::snprintf(text, size, "%s", step_text(value_of(worded.step)));
    }
    errno = caller_errno;
    return length;
}

namespace {

// The texts are string literals, so callers neither free them nor copy them to keep them. A number
// that matches no case leaves the switch and gets the last text, so the result is never null.
const char *step_text(int step)
{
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
    return "unknown step";
}

} // namespace

extern "C" const char *genl_open_step_text(genl_open_step step)
{
    return step_text(value_of(step));
}

namespace {

// The text for GENL_REPLY_ERROR is reached only through genl_reply_reason_text, because
// open_error_text words that reason from the errno instead.
const char *reason_text(int reason)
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

} // namespace

extern "C" const char *genl_reply_reason_text(genl_reply_reason reason)
{
    return reason_text(value_of(reason));
}

// Switches on the int, so a kind outside the enum gives "unknown event" and the result can always
// be printed.
extern "C" const char *genl_event_kind_text(genl_event_kind kind)
{
    switch (value_of(kind)) {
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
    case GENL_EVENT_CONTROLLER_NOTICE:
        return "controller notice";
    }
    return "unknown event";
}

// GENL_REFUSAL_NONE needs a text too, because events that are not refusals, such as a failed
// request's, carry it.
extern "C" const char *genl_refusal_text(genl_refusal refusal)
{
    switch (value_of(refusal)) {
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
