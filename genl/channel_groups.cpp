// Groups joined by name beyond the channel's own, and followed through a
// reload of their family.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "genl/channel.h"
#include "genl/internal/channel_io.h"
#include "genl/internal/channel_parse.h"
#include "genl/internal/io.h"

namespace {

// The controller's notification group, as the controller names it.
constexpr char CONTROLLER_GROUP[] = "notify";

// How many entries of the set are in use: a count the caller spoilt is no
// reason to read past the set.
uint32_t used(const genl_group_set &set)
{
    return set.count < GENL_GROUP_SET_MAX ? set.count : GENL_GROUP_SET_MAX;
}

// The set's entry of `name`, or -1.
int find(const genl_group_set &set, const char *name)
{
    for (uint32_t i = 0; i < used(set); ++i) {
        if (std::strncmp(set.names[i], name, GENL_NAMSIZ) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Whether `group` is one the channel holds apart from its set: its own, or
// the controller's, which carries its notices.
bool held_by_channel(const genl_channel &channel, uint32_t group)
{
    return group == GENL_ID_CTRL || (group != 0 && group == channel.group_id);
}

// Leaves `group` unless the channel holds it otherwise or it is 0; a failure
// changes nothing (most often the group went with its family), errno kept.
void leave_quietly(const genl_channel &channel, uint32_t group)
{
    if (group != 0 && !held_by_channel(channel, group)) {
        const int error = errno;
        genl::set_membership(channel.sock, NETLINK_DROP_MEMBERSHIP, group);
        errno = error;
    }
}

int fail(genl_open_error *why, genl_open_step step, int error)
{
    *why = {step, error, GENL_REPLY_OK};
    errno = error;
    return -1;
}

} // namespace

extern "C" int genl_channel_join_group(genl_channel *channel, genl_group_set *set,
                                       const char *group_name, genl_open_error *why)
{
    const int caller_errno = errno;
    genl_open_error unused;
    if (why == nullptr) {
        why = &unused;
    }
    *why = {GENL_STEP_NONE, 0, GENL_REPLY_OK};
    if (set == nullptr || !genl::name_fits(group_name)) {
        return fail(why, GENL_STEP_ARGUMENT, EINVAL);
    }
    if (find(*set, group_name) >= 0 ||
        (channel->group_name[0] != '\0' &&
         std::strncmp(channel->group_name, group_name, GENL_NAMSIZ) == 0)) {
        return 0;
    }
    if (used(*set) >= GENL_GROUP_SET_MAX) {
        return fail(why, GENL_STEP_ARGUMENT, ENOSPC);
    }
    genl::resolved_family found;
    if (!genl::resolve_family_group(channel, channel->family_name, group_name, &found, why)) {
        return -1;
    }
    if (genl::enable_group_info(channel->sock) != 0 ||
        genl::set_membership(channel->sock, NETLINK_ADD_MEMBERSHIP, found.group_id) != 0) {
        return fail(why, GENL_STEP_JOIN, errno);
    }
    const uint32_t at = used(*set);
    set->ids[at] = found.group_id;
    std::memcpy(set->names[at], found.group_name, sizeof set->names[at]);
    set->count = at + 1;
    errno = caller_errno;
    return 0;
}

extern "C" int genl_channel_leave_group(genl_channel *channel, genl_group_set *set,
                                        const char *group_name)
{
    const int at = set != nullptr && group_name != nullptr ? find(*set, group_name) : -1;
    if (at < 0) {
        errno = ENOENT;
        return -1;
    }
    const uint32_t group = set->ids[at];
    if (group != 0 && !held_by_channel(*channel, group) &&
        genl::set_membership(channel->sock, NETLINK_DROP_MEMBERSHIP, group) != 0) {
        return -1;
    }
    const uint32_t count = used(*set);
    for (uint32_t i = static_cast<uint32_t>(at); i + 1 < count; ++i) {
        set->ids[i] = set->ids[i + 1];
        std::memcpy(set->names[i], set->names[i + 1], sizeof set->names[i]);
    }
    set->ids[count - 1] = 0;
    std::memset(set->names[count - 1], 0, sizeof set->names[count - 1]);
    set->count = count - 1;
    return 0;
}

namespace {

// The groups a rejoin looks for in the one reply: the channel's own (when it
// has one) and each of the set's, by name.
struct rejoin_lookup {
    const char *own_name; // nullptr: the channel has no group of its own
    const genl_group_set *set;
    bool own_found;
    uint32_t own_id;
    bool found[GENL_GROUP_SET_MAX];
    uint32_t ids[GENL_GROUP_SET_MAX];
};

void look_up_groups(const uint8_t *reply, ssize_t received, void *context)
{
    auto *lookup = static_cast<rejoin_lookup *>(context);
    genl::family_found group;
    if (lookup->own_name != nullptr &&
        genl::read_family_by_type(reply, received, lookup->own_name, &group) == GENL_REPLY_OK &&
        group.group_found) {
        lookup->own_found = true;
        lookup->own_id = group.group_id;
    }
    const uint32_t count = lookup->set != nullptr ? used(*lookup->set) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (genl::read_family_by_type(reply, received, lookup->set->names[i], &group) ==
                GENL_REPLY_OK &&
            group.group_found) {
            lookup->found[i] = true;
            lookup->ids[i] = group.group_id;
        }
    }
}

// Whether `group` is among the ids a rejoin keeps.
bool kept(const rejoin_lookup &lookup, uint32_t count, uint32_t group)
{
    if (lookup.own_found && lookup.own_id == group) {
        return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (lookup.found[i] && lookup.ids[i] == group) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int genl_channel_rejoin_groups(genl_channel *channel, genl_group_set *set,
                                          genl_open_error *why)
{
    const int caller_errno = errno;
    genl_open_error unused;
    if (why == nullptr) {
        why = &unused;
    }
    *why = {GENL_STEP_NONE, 0, GENL_REPLY_OK};
    rejoin_lookup lookup{};
    lookup.own_name = channel->group_name[0] != '\0' ? channel->group_name : nullptr;
    lookup.set = set;
    const genl::reply_reader reader{look_up_groups, &lookup};
    genl::resolved_family found;
    if (!genl::resolve_family_group(channel, channel->family_name, nullptr, &found, why,
                                    genl::group_wanted::none, &reader)) {
        return -1;
    }
    const uint32_t count = set != nullptr ? used(*set) : 0;
    // Every group found joined first, even with the same id (the kernel ends
    // the memberships of a family's groups when it goes), the old ids left
    // after, so that an id that moved to another group stays joined.
    genl_open_error first{GENL_STEP_NONE, 0, GENL_REPLY_OK};
    const auto failed = [&first](genl_open_step step, int error) {
        if (first.step == GENL_STEP_NONE) {
            first = {step, error, GENL_REPLY_OK};
        }
    };
    if (lookup.own_name != nullptr && !lookup.own_found) {
        failed(GENL_STEP_GROUP, ENOENT);
    }
    if (lookup.own_found &&
        genl::set_membership(channel->sock, NETLINK_ADD_MEMBERSHIP, lookup.own_id) != 0) {
        failed(GENL_STEP_JOIN, errno);
        lookup.own_found = false; // the channel keeps its group as it was
    }
    if (count > 0 && genl::enable_group_info(channel->sock) != 0) {
        failed(GENL_STEP_JOIN, errno);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!lookup.found[i]) {
            failed(GENL_STEP_GROUP, ENOENT);
        } else if (genl::set_membership(channel->sock, NETLINK_ADD_MEMBERSHIP, lookup.ids[i]) !=
                   0) {
            failed(GENL_STEP_JOIN, errno);
            lookup.found[i] = false;
        }
    }
    const uint32_t old_own = channel->group_id;
    channel->family_id = found.family_id;
    if (lookup.own_found) {
        channel->group_id = lookup.own_id;
    }
    if (!kept(lookup, count, old_own)) {
        leave_quietly(*channel, old_own);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!kept(lookup, count, set->ids[i])) {
            leave_quietly(*channel, set->ids[i]);
        }
        set->ids[i] = lookup.found[i] ? lookup.ids[i] : 0;
    }
    if (first.step != GENL_STEP_NONE) {
        *why = first;
        errno = first.error;
        return -1;
    }
    errno = caller_errno;
    return 0;
}

extern "C" const char *genl_group_set_name(const genl_group_set *set, const genl_channel *channel,
                                           uint32_t group_id)
{
    if (group_id == 0) {
        return nullptr;
    }
    if (channel != nullptr && channel->group_id == group_id && channel->group_name[0] != '\0') {
        return channel->group_name;
    }
    if (set != nullptr) {
        for (uint32_t i = 0; i < used(*set); ++i) {
            if (set->ids[i] == group_id) {
                return set->names[i];
            }
        }
    }
    return group_id == GENL_ID_CTRL ? CONTROLLER_GROUP : nullptr;
}
