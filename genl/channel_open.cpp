#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "genl/channel.h"
#include "genl/internal/channel_io.h"
#include "genl/internal/io.h"

namespace {

// Records the failed step, closes what was opened, and leaves errno as the
// step left it.
int fail_open(genl_channel *channel, genl_open_error *why, genl_open_step step)
{
    if (step != GENL_STEP_NONE) {
        *why = {step, errno, GENL_REPLY_OK};
    }
    genl::close_keeping_errno(channel->sock);
    genl::close_keeping_errno(channel->request_sock);
    channel->sock = -1;
    channel->request_sock = -1;
    return -1;
}

// The port id the kernel gave `sock` when it was bound.
bool port_of(int sock, uint32_t *port)
{
    sockaddr_nl address;
    socklen_t len = sizeof address;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&address), &len) != 0) {
        return false;
    }
    *port = address.nl_pid;
    return true;
}

// Whether `sock` is a bound netlink socket of this process, and its port.
bool netlink_port_of(int sock, uint32_t *port)
{
    sockaddr_nl address{};
    socklen_t len = sizeof address;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&address), &len) != 0 ||
        len < sizeof address || address.nl_family != AF_NETLINK) {
        return false;
    }
    *port = address.nl_pid;
    return true;
}

// Both sockets set, and apart: what genl_channel_close closes.
bool looks_open(const genl_channel &channel)
{
    return channel.sock >= 0 && channel.request_sock >= 0 && channel.sock != channel.request_sock;
}

// An open channel of this library, not the garbage of an uninitialised one:
// both are netlink sockets, the request one bound to the port on record.
bool is_open_channel(const genl_channel &channel)
{
    uint32_t port = 0;
    return looks_open(channel) && netlink_port_of(channel.sock, &port) &&
           netlink_port_of(channel.request_sock, &port) && port == channel.request_port;
}

// The steps of genl_channel_open and genl_channel_open_family, the group
// joined when `wanted` asks for one. Inlined into each: its steps are
// called once.
[[gnu::always_inline]] inline int open_channel(genl_channel *channel, const char *family_name,
                                               const char *group_name, genl::group_wanted wanted,
                                               genl_open_error *why)
{
    genl_open_error unused;
    if (why == nullptr) {
        why = &unused;
    }
    *why = {GENL_STEP_NONE, 0, GENL_REPLY_OK};
    if (is_open_channel(*channel)) {
        // Closing it here would lose what the caller still holds on it.
        *why = {GENL_STEP_ARGUMENT, EBUSY, GENL_REPLY_OK};
        errno = EBUSY;
        return -1;
    }
    std::memset(channel, 0, sizeof *channel);
    channel->sock = -1;
    channel->request_sock = -1;
    if (!genl::name_fits(family_name) || (group_name != nullptr && !genl::name_fits(group_name))) {
        errno = EINVAL;
        return fail_open(channel, why, GENL_STEP_ARGUMENT);
    }
    genl_open_step step = GENL_STEP_NONE;
    channel->sock = genl::open_bound_socket(SOCK_CLOEXEC, &step);
    if (channel->sock < 0) {
        return fail_open(channel, why, step);
    }
    if (genl::set_membership(channel->sock, NETLINK_ADD_MEMBERSHIP, GENL_ID_CTRL) != 0) {
        return fail_open(channel, why, GENL_STEP_CTRL_GROUP);
    }
    // A channel for groups joined later says where each datagram came from.
    if (wanted == genl::group_wanted::none && genl::enable_group_info(channel->sock) != 0) {
        return fail_open(channel, why, GENL_STEP_CTRL_GROUP);
    }
    channel->request_sock = genl::open_bound_socket(SOCK_CLOEXEC, &step);
    if (channel->request_sock < 0) {
        return fail_open(channel, why, step);
    }
    if (!port_of(channel->request_sock, &channel->request_port)) {
        return fail_open(channel, why, GENL_STEP_BIND);
    }
    std::memcpy(channel->family_name, family_name, std::strlen(family_name) + 1);

    genl::resolved_family found;
    if (!genl::resolve_family_group(channel, family_name, group_name, &found, why, wanted)) {
        return fail_open(channel, why, GENL_STEP_NONE);
    }
    if (wanted == genl::group_wanted::named &&
        genl::set_membership(channel->sock, NETLINK_ADD_MEMBERSHIP, found.group_id) != 0) {
        return fail_open(channel, why, GENL_STEP_JOIN);
    }
    channel->family_id = found.family_id;
    channel->group_id = found.group_id;
    std::memcpy(channel->group_name, found.group_name, sizeof channel->group_name);
    return 0;
}

} // namespace

// Flattened: its steps inlined, as each is called once.
extern "C" [[gnu::flatten]] int genl_channel_open(genl_channel *channel, const char *family_name,
                                                  const char *group_name, genl_open_error *why)
{
    return open_channel(channel, family_name, group_name, genl::group_wanted::named, why);
}

extern "C" [[gnu::flatten]] int
genl_channel_open_family(genl_channel *channel, const char *family_name, genl_open_error *why)
{
    return open_channel(channel, family_name, nullptr, genl::group_wanted::none, why);
}

namespace {

// Closes `sock`: close's errno, or 0.
int close_socket(int sock)
{
    return close(sock) != 0 ? errno : 0;
}

} // namespace

extern "C" int genl_channel_close(genl_channel *channel)
{
    // A channel that is not open holds no descriptor of its own: a zero-filled
    // one must not take descriptor 0 from its owner.
    const bool open = looks_open(*channel);
    const int first = open ? close_socket(channel->sock) : 0;
    const int second = open ? close_socket(channel->request_sock) : 0;
    channel->sock = -1;
    channel->request_sock = -1;
    if (first == 0 && second == 0) {
        return 0;
    }
    errno = first != 0 ? first : second;
    return -1;
}

extern "C" int genl_channel_rejoin(genl_channel *channel, genl_open_error *why)
{
    const int caller_errno = errno;
    genl_open_error unused;
    if (why == nullptr) {
        why = &unused;
    }
    *why = {GENL_STEP_NONE, 0, GENL_REPLY_OK};
    genl::resolved_family found;
    // A channel opened without a group has only its family to follow.
    const bool grouped = channel->group_name[0] != '\0';
    if (!genl::resolve_family_group(channel, channel->family_name, channel->group_name, &found, why,
                                    grouped ? genl::group_wanted::named
                                            : genl::group_wanted::none)) {
        return -1;
    }
    if (!grouped) {
        channel->family_id = found.family_id;
        errno = caller_errno;
        return 0;
    }
    // Joined again even with the same id: the kernel ends every membership of
    // a family's groups when the family goes. The new group first, so that a
    // failure leaves the channel as it was.
    if (genl::set_membership(channel->sock, NETLINK_ADD_MEMBERSHIP, found.group_id) != 0) {
        *why = {GENL_STEP_JOIN, errno, GENL_REPLY_OK};
        return -1;
    }
    if (found.group_id != channel->group_id && channel->group_id != GENL_ID_CTRL) {
        // Most often already gone with the old family; a failure changes
        // nothing. The controller's group stays: it carries the notices.
        const int error = errno;
        genl::set_membership(channel->sock, NETLINK_DROP_MEMBERSHIP, channel->group_id);
        errno = error;
    }
    channel->family_id = found.family_id;
    channel->group_id = found.group_id;
    errno = caller_errno;
    return 0;
}
