// Walking a dump: the controller's families, asked for with NLM_F_DUMP
// (CTRL_CMD_GETFAMILY) and taken message by message across the datagrams
// of the answer until NLMSG_DONE, each message read by type for the
// family's id and name; and the controller's policy dump of ethtool
// (CTRL_CMD_GETPOLICY with the family's name), an answer of many
// datagrams, each message read by type for the family's id and the size of
// its policy (CTRL_ATTR_POLICY or CTRL_ATTR_OP_POLICY). The channel's dump (genl_dump_begin,
// genl_dump_next on a channel opened to nlctrl with genl_channel_open_family) against libmnl's dump
// loop (mnl_socket_sendto, mnl_socket_recvfrom and mnl_cb_run until it says the dump is done,
// mnl_attr_parse on each message) and a plain send and recv loop (the floor). Each contender's
// socket is opened once, before anything is measured; a job is one whole dump. Every contender
// receives into a buffer of the same size, so that the kernel cuts the answer into the same
// datagrams for each.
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
#include "genl/internal/wire.h"

#if BENCH_HAVE_LIBMNL
#include <libmnl/libmnl.h>
#endif

namespace {

// The receive buffer of every contender: the controller's largest message,
// so that no datagram of the answer is ever cut.
constexpr size_t DATAGRAM_ROOM = GENL_REPLY_MAX;
constexpr int64_t DATAGRAM_TIMEOUT_US = 5'000'000;
// The types read (the family's id and name; or its id and the two
// policies), and no more: the table of each contender ends there, as in the
// receiving benchmark.
constexpr uint16_t FAMILY_TABLE_SIZE = CTRL_ATTR_FAMILY_NAME + 1;
constexpr uint16_t POLICY_TABLE_SIZE = CTRL_ATTR_OP_POLICY + 1;
static_assert(CTRL_ATTR_FAMILY_ID < FAMILY_TABLE_SIZE && CTRL_ATTR_POLICY < POLICY_TABLE_SIZE);

// The two dumps: what is asked for, and how each message is read.
enum class dump_kind { families, policy };
// The family whose policy is dumped: many operations, so many datagrams.
constexpr char POLICY_FAMILY[] = "ethtool";

// What each contender reads from a dump; every one must read the same.
struct dump_summary {
    uint32_t messages;
    uint32_t id_sum;
    uint32_t size_sum; // the names' lengths, or the policies' payload sizes
    bool ok;
    bool operator==(const dump_summary &) const = default;
};

struct reference {
    dump_summary expected{};
    uint32_t datagrams = 0;
};
reference references[2];
reference &reference_of(dump_kind kind)
{
    return references[static_cast<int>(kind)];
}

[[noreturn]] void fail(const char *contender, const char *what)
{
    std::fprintf(stderr, "%s: %s\n", contender, what);
    std::exit(1);
}

// --- the floor: a plain socket, one send, a recv a datagram -------------------

struct floor_state {
    int sock = -1;
    uint32_t seq = 0;
    alignas(4) uint8_t buf[DATAGRAM_ROOM];
};
floor_state floor_socket;

// The family id and name (or policy size) of a controller message, by a plain walk.
bool floor_message(const uint8_t *m, uint32_t len, dump_kind kind, dump_summary *s)
{
    bool has_id = false;
    uint32_t at = genl::ATTRS_OFFSET;
    while (at + genl::ATTR_HEADER_SIZE <= len) {
        nlattr a;
        std::memcpy(&a, m + at, sizeof a);
        if (a.nla_len < genl::ATTR_HEADER_SIZE || at + a.nla_len > len) {
            return false;
        }
        const uint32_t payload = at + genl::ATTR_HEADER_SIZE;
        if (a.nla_type == CTRL_ATTR_FAMILY_ID && a.nla_len == genl::ATTR_HEADER_SIZE + 2) {
            uint16_t id;
            std::memcpy(&id, m + payload, sizeof id);
            s->id_sum += id;
            has_id = true;
        } else if (kind == dump_kind::families && a.nla_type == CTRL_ATTR_FAMILY_NAME) {
            s->size_sum += static_cast<uint32_t>(strnlen(
                reinterpret_cast<const char *>(m + payload), a.nla_len - genl::ATTR_HEADER_SIZE));
        } else if (kind == dump_kind::policy && (a.nla_type & NLA_TYPE_MASK) >= CTRL_ATTR_POLICY &&
                   (a.nla_type & NLA_TYPE_MASK) <= CTRL_ATTR_OP_POLICY) {
            s->size_sum += a.nla_len - genl::ATTR_HEADER_SIZE;
        }
        at += genl::attr_stride(a.nla_len);
    }
    ++s->messages;
    return has_id;
}

dump_summary dump_floor(dump_kind kind, uint32_t *datagrams)
{
    floor_state &f = floor_socket;
    dump_summary s{};
    struct {
        nlmsghdr hdr;
        genlmsghdr genl;
        nlattr name;
        char family[sizeof POLICY_FAMILY];
    } request{};
    const bool policy = kind == dump_kind::policy;
    request.hdr.nlmsg_len = policy ? sizeof request : genl::ATTRS_OFFSET;
    request.hdr.nlmsg_type = GENL_ID_CTRL;
    request.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.hdr.nlmsg_seq = ++f.seq;
    request.genl.cmd = policy ? CTRL_CMD_GETPOLICY : CTRL_CMD_GETFAMILY;
    request.genl.version = 1;
    request.name.nla_len = genl::ATTR_HEADER_SIZE + sizeof POLICY_FAMILY;
    request.name.nla_type = CTRL_ATTR_FAMILY_NAME;
    std::memcpy(request.family, POLICY_FAMILY, sizeof POLICY_FAMILY);
    static_assert(sizeof request == genl::ATTRS_OFFSET + genl::ATTR_HEADER_SIZE + 8);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(f.sock, &request, request.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(request.hdr.nlmsg_len)) {
        return s;
    }
    for (;;) {
        const ssize_t got = recv(f.sock, f.buf, sizeof f.buf, 0);
        if (got <= 0) {
            return s;
        }
        ++*datagrams;
        uint32_t at = 0;
        while (at + genl::NETLINK_HEADER_SIZE <= static_cast<uint32_t>(got)) {
            nlmsghdr h;
            std::memcpy(&h, f.buf + at, sizeof h);
            if (h.nlmsg_len < genl::NETLINK_HEADER_SIZE ||
                at + h.nlmsg_len > static_cast<uint32_t>(got)) {
                return s;
            }
            if (h.nlmsg_type == NLMSG_DONE) {
                s.ok = true;
                return s;
            }
            if (h.nlmsg_type != GENL_ID_CTRL || h.nlmsg_len < genl::ATTRS_OFFSET ||
                !floor_message(f.buf + at, h.nlmsg_len, kind, &s)) {
                return s;
            }
            at += NLMSG_ALIGN(h.nlmsg_len);
        }
    }
}

// --- ours: the channel's dump -------------------------------------------------

struct channel_state {
    genl_channel channel = GENL_CHANNEL_INIT;
    alignas(4) uint8_t buf[DATAGRAM_ROOM];
};
channel_state channel_socket;

dump_summary dump_channel_families()
{
    channel_state &c = channel_socket;
    dump_summary s{};
    genl_dump dump;
    if (genl_dump_begin(&dump, &c.channel, CTRL_CMD_GETFAMILY, nullptr, c.buf, sizeof c.buf) != 0) {
        return s;
    }
    genl_attr attrs[FAMILY_TABLE_SIZE];
    genl_event event;
    int step = 0;
    while ((step = genl_dump_next(&dump, DATAGRAM_TIMEOUT_US, attrs, FAMILY_TABLE_SIZE, &event)) ==
           1) {
        uint16_t id = 0;
        const char *name = genl_attr_string(&attrs[CTRL_ATTR_FAMILY_NAME]);
        if (genl_attr_u16(&attrs[CTRL_ATTR_FAMILY_ID], &id) != 0 || name == nullptr) {
            genl_dump_abandon(&dump, DATAGRAM_TIMEOUT_US);
            return s;
        }
        ++s.messages;
        s.id_sum += id;
        s.size_sum += static_cast<uint32_t>(std::strlen(name));
    }
    s.ok = step == 0;
    return s;
}

// The policy dump asks for its family by name: the request is built, then
// handed to the dump.
dump_summary dump_channel_policy()
{
    channel_state &c = channel_socket;
    dump_summary s{};
    genl_builder request;
    alignas(4) uint8_t request_buf[64];
    genl_dump dump;
    if (genl_builder_init(&request, request_buf, sizeof request_buf) != 0 ||
        genl_builder_put_string(&request, CTRL_ATTR_FAMILY_NAME, POLICY_FAMILY) != 0 ||
        genl_dump_begin(&dump, &c.channel, CTRL_CMD_GETPOLICY, &request, c.buf, sizeof c.buf) !=
            0) {
        return s;
    }
    genl_attr attrs[POLICY_TABLE_SIZE];
    genl_event event;
    int step = 0;
    while ((step = genl_dump_next(&dump, DATAGRAM_TIMEOUT_US, attrs, POLICY_TABLE_SIZE, &event)) ==
           1) {
        uint16_t id = 0;
        if (genl_attr_u16(&attrs[CTRL_ATTR_FAMILY_ID], &id) != 0) {
            genl_dump_abandon(&dump, DATAGRAM_TIMEOUT_US);
            return s;
        }
        ++s.messages;
        s.id_sum += id;
        s.size_sum += attrs[CTRL_ATTR_POLICY].len + attrs[CTRL_ATTR_OP_POLICY].len;
    }
    s.ok = step == 0;
    return s;
}

#if BENCH_HAVE_LIBMNL
// --- libmnl: its dump loop ----------------------------------------------------

struct mnl_state {
    mnl_socket *nl = nullptr;
    uint32_t port = 0;
    uint32_t seq = 0;
    alignas(4) char buf[DATAGRAM_ROOM];
};
mnl_state mnl_socket_state;

// libmnl's way, as the receiving benchmark has it: mnl_attr_parse indexes
// the attributes of the types read, which are validated once found.
int mnl_family_attr(const nlattr *attr, void *data)
{
    auto *tb = static_cast<const nlattr **>(data);
    const uint16_t type = mnl_attr_get_type(attr);
    if (type < FAMILY_TABLE_SIZE) {
        tb[type] = attr;
    }
    return MNL_CB_OK;
}

int mnl_policy_attr(const nlattr *attr, void *data)
{
    auto *tb = static_cast<const nlattr **>(data);
    const uint16_t type = mnl_attr_get_type(attr);
    if (type < POLICY_TABLE_SIZE) {
        tb[type] = attr;
    }
    return MNL_CB_OK;
}

int mnl_policy_message(const nlmsghdr *nlh, void *data)
{
    auto *s = static_cast<dump_summary *>(data);
    const nlattr *tb[POLICY_TABLE_SIZE] = {};
    if (mnl_attr_parse(nlh, sizeof(genlmsghdr), mnl_policy_attr, tb) < MNL_CB_OK ||
        tb[CTRL_ATTR_FAMILY_ID] == nullptr ||
        mnl_attr_validate(tb[CTRL_ATTR_FAMILY_ID], MNL_TYPE_U16) < 0) {
        return MNL_CB_ERROR;
    }
    ++s->messages;
    s->id_sum += mnl_attr_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
    for (const uint16_t type : {uint16_t{CTRL_ATTR_POLICY}, uint16_t{CTRL_ATTR_OP_POLICY}}) {
        if (tb[type] != nullptr) {
            s->size_sum += mnl_attr_get_payload_len(tb[type]);
        }
    }
    return MNL_CB_OK;
}

int mnl_family_message(const nlmsghdr *nlh, void *data)
{
    auto *s = static_cast<dump_summary *>(data);
    const nlattr *tb[FAMILY_TABLE_SIZE] = {};
    if (mnl_attr_parse(nlh, sizeof(genlmsghdr), mnl_family_attr, tb) < MNL_CB_OK ||
        tb[CTRL_ATTR_FAMILY_ID] == nullptr ||
        mnl_attr_validate(tb[CTRL_ATTR_FAMILY_ID], MNL_TYPE_U16) < 0 ||
        tb[CTRL_ATTR_FAMILY_NAME] == nullptr ||
        mnl_attr_validate(tb[CTRL_ATTR_FAMILY_NAME], MNL_TYPE_NUL_STRING) < 0) {
        return MNL_CB_ERROR;
    }
    ++s->messages;
    s->id_sum += mnl_attr_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
    s->size_sum += static_cast<uint32_t>(std::strlen(mnl_attr_get_str(tb[CTRL_ATTR_FAMILY_NAME])));
    return MNL_CB_OK;
}

template <dump_kind kind> dump_summary dump_libmnl()
{
    mnl_state &m = mnl_socket_state;
    dump_summary s{};
    nlmsghdr *nlh = mnl_nlmsg_put_header(m.buf);
    nlh->nlmsg_type = GENL_ID_CTRL;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = ++m.seq;
    auto *genl = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = kind == dump_kind::policy ? CTRL_CMD_GETPOLICY : CTRL_CMD_GETFAMILY;
    genl->version = 1;
    if (kind == dump_kind::policy) {
        mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, POLICY_FAMILY);
    }
    if (mnl_socket_sendto(m.nl, nlh, nlh->nlmsg_len) < 0) {
        return s;
    }
    // MNL_CB_STOP (0) at NLMSG_DONE, MNL_CB_ERROR (-1) for an error; above: more to come.
    int ret = MNL_CB_OK;
    while (ret > MNL_CB_STOP) {
        const ssize_t got = mnl_socket_recvfrom(m.nl, m.buf, sizeof m.buf);
        if (got <= 0) {
            return s;
        }
        ret = mnl_cb_run(m.buf, static_cast<size_t>(got), m.seq, m.port,
                         kind == dump_kind::policy ? mnl_policy_message : mnl_family_message, &s);
    }
    s.ok = ret == MNL_CB_STOP;
    return s;
}
#endif

template <dump_kind kind, dump_summary (*dump)()> std::function<void(long)> repeat(const char *name)
{
    return [name](long count) {
        for (long i = 0; i < count; ++i) {
            if (!(dump() == reference_of(kind).expected)) {
                fail(name, "the dump read as something else");
            }
        }
    };
}

// The floor's job, its datagrams counted: the last dump's count is the one
// shown, as the kernel sizes a socket's datagrams by the receives it has
// seen there (the first dump of a socket may take more of them).
template <dump_kind kind> dump_summary dump_floor_counted()
{
    uint32_t datagrams = 0;
    const dump_summary s = dump_floor(kind, &datagrams);
    reference_of(kind).datagrams = datagrams;
    return s;
}

// The floor's dump is the reference that every job of every contender is
// held against.
template <dump_kind kind> bool take_reference()
{
    reference &r = reference_of(kind);
    r.expected = dump_floor_counted<kind>();
    return r.expected.ok && r.expected.messages > 0;
}

// The contenders of one dump: the floor, the channel and libmnl.
template <dump_kind kind, dump_summary (*channel)()>
void add_group(std::vector<bench::contender> *all, const std::string &group)
{
    using bench::role;
    all->push_back({group, "floor", role::floor, repeat<kind, dump_floor_counted<kind>>("floor"),
                    nullptr, ""});
    all->push_back({group, "channel", role::ours, repeat<kind, channel>("channel"), nullptr, ""});
#if BENCH_HAVE_LIBMNL
    all->push_back(
        {group, "libmnl", role::peer, repeat<kind, dump_libmnl<kind>>("libmnl"), nullptr, ""});
#else
    all->push_back(bench::missing_peer(group, "libmnl", BENCH_LIBMNL_MISSING));
#endif
}

std::vector<bench::contender> setup()
{
    std::vector<bench::contender> all;
    floor_socket.sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (floor_socket.sock < 0 ||
        bind(floor_socket.sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        !take_reference<dump_kind::families>()) {
        std::printf("cannot dump the controller's families on a plain socket\n");
        return all;
    }
    genl_open_error why;
    if (genl_channel_open_family(&channel_socket.channel, "nlctrl", &why) != 0) {
        std::printf("cannot open a channel to nlctrl (step %d, error %d)\n", why.step, why.error);
        return all;
    }
#if BENCH_HAVE_LIBMNL
    mnl_socket_state.nl = mnl_socket_open(NETLINK_GENERIC);
    if (mnl_socket_state.nl == nullptr ||
        mnl_socket_bind(mnl_socket_state.nl, 0, MNL_SOCKET_AUTOPID) != 0) {
        std::printf("cannot open libmnl's socket\n");
        return {};
    }
    mnl_socket_state.port = mnl_socket_get_portid(mnl_socket_state.nl);
#endif
    add_group<dump_kind::families, dump_channel_families>(&all, "dump/families");
    // The policy dump, where the kernel has it (CTRL_CMD_GETPOLICY, Linux 5.7) and ethtool.
    if (take_reference<dump_kind::policy>()) {
        add_group<dump_kind::policy, dump_channel_policy>(&all, "dump/policy");
    } else {
        std::printf("no policy dump of %s here: dump/policy left out\n", POLICY_FAMILY);
    }
    return all;
}

} // namespace

int main(int argc, char **argv)
{
    const int status = bench::run_main(argc, argv, 20, setup);
    const bool timed =
        argc < 2 || (std::strcmp(argv[1], "--run") != 0 && std::strcmp(argv[1], "--list") != 0);
    if (status == 0 && timed) {
        // Every job's dump was checked against the reference.
        const reference &families = reference_of(dump_kind::families);
        const reference &policy = reference_of(dump_kind::policy);
        std::printf("\neach dump of the families: %u messages in %u datagram(s) of at most %zu "
                    "bytes (the floor's last), read the same by every contender\n",
                    families.expected.messages, families.datagrams, DATAGRAM_ROOM);
        if (policy.expected.ok) {
            std::printf("each policy dump of %s: %u messages in %u datagram(s), read the same by "
                        "every contender\n",
                        POLICY_FAMILY, policy.expected.messages, policy.datagrams);
        }
    }
    return status;
}
