// Opening a channel (socket, bind, controller group, family resolution, the
// family's group) and closing it: genl_open_channel + genl_close_channel, and
// genl_channel_open + genl_channel_close by group name, against libnl, libmnl
// and the plain system calls (the floor). On the small families of
// find_families, and on ethtool's, whose controller reply is about a kilobyte.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/families.h"
#include "bench/peers.h"
#include "bench/side_by_side.h"
#include "genl/channel.h"
#include "genl/genl.h"
#include "genl/internal/genl_message.h"

#if BENCH_HAVE_LIBNL
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/socket.h>
#endif
#if BENCH_HAVE_LIBMNL
#include <libmnl/libmnl.h>
#endif

namespace {

using bench::family;

// Every contender must find what the probe found; anything else ends the run.
void expect(bool ok, const char *contender, const family &f)
{
    if (!ok) {
        std::fprintf(stderr, "%s: opening a channel to %s failed or gave another result\n",
                     contender, f.name.c_str());
        std::exit(1);
    }
}

// The library picks the group itself here: it gets only the family name and hands back both ids
// and a group name. The ids are compared with the probe's; the name is not.
void open_ours(const family &f)
{
    int32_t family_id = -1;
    char group_name[GENL_NAMSIZ];
    uint32_t group_id = 0;
    const int sock = genl_open_channel(f.name.c_str(), &family_id, group_name, &group_id);
    expect(sock >= 0 && family_id == f.id && group_id == f.group_id, "genl", f);
    genl_close_channel(sock);
}

// The channel, by the group's name: its subscribed socket and the request one.
void open_channel(const family &f)
{
    genl_channel ch;
    genl_open_error why;
    const int opened = genl_channel_open(&ch, f.name.c_str(), f.group_name.c_str(), &why);
    // The ids are read only once `opened` is 0, because `ch` is declared without initial values.
    expect(opened == 0 && ch.family_id == f.id && ch.group_id == f.group_id, "channel", f);
    genl_channel_close(&ch);
}

// The floor: the same steps in plain system calls, with no getpid (the port
// id in a request may be 0) and the reply read for just the two numbers needed.
struct floor_request {
    // The members follow each other without padding: 16 + 4 + 4 bytes put the name at offset 24,
    // where the attribute's payload has to begin, so the struct goes out as it is.
    nlmsghdr hdr;
    genlmsghdr genl;
    nlattr name_attr;
    char name[GENL_NAMSIZ + 4];
};

// Walks the attributes by byte offset and succeeds only if a group id was found. A missing family
// id is not noticed here; the caller's variable then stays 0 and its comparison fails.
bool floor_read_reply(const uint8_t *reply, ssize_t received, uint16_t *family_id,
                      uint32_t *group_id)
{
    const auto *hdr = reinterpret_cast<const nlmsghdr *>(reply);
    using genl::ATTR_HEADER_SIZE;
    using genl::ATTRS_OFFSET;
    // The comparison is signed so that the -1 of a failed recv ends here too. It also comes first,
    // so the header is read only when enough bytes have arrived.
    if (received < static_cast<ssize_t>(ATTRS_OFFSET) ||
        hdr->nlmsg_len > static_cast<uint32_t>(received) || hdr->nlmsg_type == NLMSG_ERROR) {
        return false;
    }
    bool found_group = false;
    uint32_t at = ATTRS_OFFSET;
    while (at + ATTR_HEADER_SIZE <= hdr->nlmsg_len) {
        const auto *attr = reinterpret_cast<const nlattr *>(reply + at);
        // A length below the header's would stall the walk or make it overlap itself; one past the
        // message's end would lead outside the reply.
        if (attr->nla_len < ATTR_HEADER_SIZE || at + attr->nla_len > hdr->nlmsg_len) {
            return false;
        }
        if (attr->nla_type == CTRL_ATTR_FAMILY_ID) {
            std::memcpy(family_id, reply + at + ATTR_HEADER_SIZE, sizeof *family_id);
        } else if (attr->nla_type == CTRL_ATTR_MCAST_GROUPS && !found_group) {
            // The first group's entry, then its first attribute: the group id.
            const uint32_t id_at = at + 2 * ATTR_HEADER_SIZE;
            // Two headers are skipped, the group list's and the first entry's. With the list at
            // offset 40, the id's own header is at 48 and its value at 52.
            const auto *id_attr = reinterpret_cast<const nlattr *>(reply + id_at);
            if (id_attr->nla_type != CTRL_ATTR_MCAST_GRP_ID) {
                return false;
            }
            std::memcpy(group_id, reply + id_at + ATTR_HEADER_SIZE, sizeof *group_id);
            found_group = true;
        }
        // An attribute's length leaves out its padding, the stride includes it: the family id has
        // length 4 + 2 = 6, and the next attribute starts 8 bytes on.
        at += genl::attr_stride(attr->nla_len);
    }
    return found_group;
}

// Each step runs only if the ones before it succeeded, so any failure falls through to the one
// `expect` near the end.
void open_floor(const family &f)
{
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    sockaddr_nl local{};
    // The port id stays 0, which asks the kernel to choose one in bind. The same address later
    // serves as the destination, where port 0 means the kernel itself.
    local.nl_family = AF_NETLINK;
    bool ok = sock >= 0 && bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    // The controller's family id is also the number of its notification group. The option takes a
    // group's number, not a bit mask.
    const uint32_t ctrl_group = GENL_ID_CTRL;
    ok = ok &&
         setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &ctrl_group, sizeof ctrl_group) == 0;

    floor_request request{};
    // The terminating zero is part of the attribute. The name and its zero must fit in
    // `request.name`.
    const size_t name_size = f.name.size() + 1;
    request.name_attr.nla_len = static_cast<uint16_t>(genl::ATTR_HEADER_SIZE + name_size);
    request.name_attr.nla_type = CTRL_ATTR_FAMILY_NAME;
    std::memcpy(request.name, f.name.c_str(), name_size);
    // The message length counts the padding, the attribute length does not. "nlctrl" takes 7 bytes
    // with its zero, so the attribute is 11 long, its stride 12 and the message 20 + 12 = 32.
    request.hdr.nlmsg_len = genl::ATTRS_OFFSET + genl::attr_stride(request.name_attr.nla_len);
    request.hdr.nlmsg_type = GENL_ID_CTRL;
    // No acknowledgement is asked for, as it would queue a second message after the reply.
    request.hdr.nlmsg_flags = NLM_F_REQUEST;
    request.genl.cmd = CTRL_CMD_GETFAMILY;
    request.genl.version = 1;
    ok =
        ok && sendto(sock, &request, request.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&local),
                     sizeof local) == static_cast<ssize_t>(request.hdr.nlmsg_len);

    // Room for the largest reply the controller builds, as the peers have.
    alignas(4) uint8_t reply[GENL_REPLY_MAX];
    uint16_t family_id = 0;
    uint32_t group_id = 0;
    ok = ok && floor_read_reply(reply, recv(sock, reply, sizeof reply, 0), &family_id, &group_id);
    // This join has to come last, since the group's number is known only from the reply.
    ok = ok &&
         setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group_id, sizeof group_id) == 0;
    expect(ok && family_id == f.id && group_id == f.group_id, "floor", f);
    // Reached only with an open socket, because `expect` does not return after a failure.
    close(sock);
}

#if BENCH_HAVE_LIBNL
// As libnl's documentation has it: connect, resolve the family and the group by name, join.
void open_libnl(const family &f)
{
    nl_sock *sk = nl_socket_alloc();
    bool ok = sk != nullptr && genl_connect(sk) == 0;
    const int family_id = ok ? genl_ctrl_resolve(sk, f.name.c_str()) : -1;
    // This asks the controller again by family name, so libnl makes two round trips where the
    // floor makes one.
    const int group_id = ok ? genl_ctrl_resolve_grp(sk, f.name.c_str(), f.group_name.c_str()) : -1;
    ok = ok && nl_socket_add_membership(sk, GENL_ID_CTRL) == 0;
    // The resolver reports failure as a negative number, which must not be passed on as a group.
    ok = ok && group_id >= 0 && nl_socket_add_membership(sk, group_id) == 0;
    expect(ok && family_id == f.id && group_id == static_cast<int>(f.group_id), "libnl", f);
    nl_socket_free(sk);
}
#endif

#if BENCH_HAVE_LIBMNL
// Filled in by the nested callbacks below, which all receive it as their `data` pointer.
struct mnl_result {
    uint16_t family_id;
    uint32_t group_id;
    // Tells a group that was read from the initial 0, and keeps later entries from replacing the
    // first.
    bool group_found;
};

int mnl_group_attr(const nlattr *attr, void *data)
{
    auto *result = static_cast<mnl_result *>(data);
    if (mnl_attr_get_type(attr) == CTRL_ATTR_MCAST_GRP_ID &&
        mnl_attr_validate(attr, MNL_TYPE_U32) == 0) {
        result->group_id = mnl_attr_get_u32(attr);
        result->group_found = true;
        // Ends the walk through this entry without counting as an error, since the id is all that
        // is wanted.
        return MNL_CB_STOP;
    }
    return MNL_CB_OK;
}

int mnl_family_attr(const nlattr *attr, void *data)
{
    auto *result = static_cast<mnl_result *>(data);
    // A newer kernel may send types that these headers do not know; they are skipped, not treated
    // as errors.
    if (mnl_attr_type_valid(attr, CTRL_ATTR_MAX) < 0) {
        return MNL_CB_OK;
    }
    switch (mnl_attr_get_type(attr)) {
    case CTRL_ATTR_FAMILY_ID:
        if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0) {
            return MNL_CB_ERROR;
        }
        result->family_id = mnl_attr_get_u16(attr);
        break;
    case CTRL_ATTR_MCAST_GROUPS: {
        if (mnl_attr_validate(attr, MNL_TYPE_NESTED) < 0) {
            return MNL_CB_ERROR;
        }
        const nlattr *entry = static_cast<const nlattr *>(mnl_attr_get_payload(attr));
        // The list's payload is itself the first entry. The check on the remaining length keeps an
        // empty list from being parsed as one.
        if (!result->group_found && mnl_attr_ok(entry, mnl_attr_get_payload_len(attr))) {
            mnl_attr_parse_nested(entry, mnl_group_attr, result);
        }
        break;
    }
    default:
        break;
    }
    return MNL_CB_OK;
}

int mnl_family_reply(const nlmsghdr *nlh, void *data)
{
    return mnl_attr_parse(nlh, sizeof(genlmsghdr), mnl_family_attr, data);
}

// libmnl's way: open, bind, one request without an acknowledgement, one reply through mnl_cb_run.
void open_libmnl(const family &f)
{
    // Holds the request first and then the reply, which overwrites it; `nlh` must not be used
    // after the receive.
    static char buf[8192];
    mnl_socket *nl = mnl_socket_open(NETLINK_GENERIC);
    bool ok = nl != nullptr && mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0;
    uint32_t ctrl_group = GENL_ID_CTRL;
    ok = ok &&
         mnl_socket_setsockopt(nl, NETLINK_ADD_MEMBERSHIP, &ctrl_group, sizeof ctrl_group) == 0;

    // Kept across calls so that each request has a new number for mnl_cb_run to match. It starts
    // at 1 because mnl_cb_run takes 0 as "do not check".
    static uint32_t seq = 0;
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = GENL_ID_CTRL;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = ++seq;
    auto *genl = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = CTRL_CMD_GETFAMILY;
    genl->version = 1;
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, f.name.c_str());
    ok = ok && mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0;

    mnl_result result{0, 0, false};
    const ssize_t received = ok ? mnl_socket_recvfrom(nl, buf, sizeof buf) : -1;
    // `ok` need not be tested again: an earlier failure has already made `received` -1.
    ok = received > 0 && mnl_cb_run(buf, static_cast<size_t>(received), seq,
                                    mnl_socket_get_portid(nl), mnl_family_reply, &result) >= 0;
    ok = ok && result.group_found &&
         mnl_socket_setsockopt(nl, NETLINK_ADD_MEMBERSHIP, &result.group_id,
                               sizeof result.group_id) == 0;
    expect(ok && result.family_id == f.id && result.group_id == f.group_id, "libmnl", f);
    mnl_socket_close(nl);
}
#endif

template <void (*open_close)(const family &)> std::function<void(long)> repeat(const family &f)
{
    // The family is captured by copy, because the vector it comes from is local to `setup` and
    // gone when the loop runs.
    return [f](long count) {
        for (long i = 0; i < count; ++i) {
            open_close(f);
        }
    };
}

std::vector<bench::contender> setup()
{
    using bench::role;
    std::vector<bench::contender> all;
    std::vector<family> families = bench::find_families();
    family large;
    if (bench::find_family("ethtool", &large)) {
        families.push_back(large);
    } else {
        std::printf("no ethtool family here: the large reply is not measured\n");
    }
    for (const family &f : families) {
        const std::string group = "open/" + f.name;
        // The nullptr is where the receive benchmark passes its untimed preparation; an opening
        // needs none.
        all.push_back({group, "floor", role::floor, repeat<open_floor>(f), nullptr, ""});
        all.push_back({group, "genl", role::ours, repeat<open_ours>(f), nullptr, ""});
        all.push_back({group, "channel", role::ours_too, repeat<open_channel>(f), nullptr, ""});
#if BENCH_HAVE_LIBNL
        all.push_back({group, "libnl", role::peer, repeat<open_libnl>(f), nullptr, ""});
#else
        // A peer that was not built in still gets an entry in the group, with the reason for its
        // absence.
        all.push_back(bench::missing_peer(group, "libnl", BENCH_LIBNL_MISSING));
#endif
#if BENCH_HAVE_LIBMNL
        all.push_back({group, "libmnl", role::peer, repeat<open_libmnl>(f), nullptr, ""});
#else
        all.push_back(bench::missing_peer(group, "libmnl", BENCH_LIBMNL_MISSING));
#endif
    }
    return all;
}

} // namespace

int main(int argc, char **argv)
{
    return bench::run_main(argc, argv, 20, setup);
}
