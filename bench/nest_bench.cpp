// Reading a nested reply by type: the controller's family reply, as the
// running kernel sent it, read by type at its top, then every entry of its
// two nests (CTRL_ATTR_OPS: each operation's id and flags; and
// CTRL_ATTR_MCAST_GROUPS: each group's id and name) read by type in turn.
// The channel's nest reader (genl_message_attrs, genl_attr_nested,
// genl_attr_next, the typed reads) against libmnl's nested parse of the same
// bytes and a plain walk (the floor). No system call: the bytes are taken
// once, before anything is measured.
#include <benchmark/benchmark.h>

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

using bench::family;

// The tables of every contender end at the last type read, as in the
// receiving benchmark: the family's id and its two nests; an operation's id
// and flags; a group's name and id.
constexpr uint16_t TOP_TABLE_SIZE = CTRL_ATTR_MCAST_GROUPS + 1;
constexpr uint16_t OP_TABLE_SIZE = CTRL_ATTR_OP_FLAGS + 1;
constexpr uint16_t GROUP_TABLE_SIZE = CTRL_ATTR_MCAST_GRP_ID + 1;
static_assert(CTRL_ATTR_FAMILY_ID < TOP_TABLE_SIZE && CTRL_ATTR_OPS < TOP_TABLE_SIZE);
static_assert(CTRL_ATTR_OP_ID < OP_TABLE_SIZE && CTRL_ATTR_MCAST_GRP_NAME < GROUP_TABLE_SIZE);

// What each contender reads from a reply; every one must read the same.
struct nest_summary {
    uint16_t family_id;
    uint32_t ops;          // operations listed
    uint32_t op_id_sum;    // their ids, summed
    uint32_t op_flags_sum; // their flags, summed
    uint32_t groups;       // groups listed
    uint32_t first_group;  // the first group's id
    uint32_t group_id_sum; // every group's id, summed
    uint32_t name_len_sum; // the lengths of their names, summed
    bool ok;               // the reply read cleanly
    bool operator==(const nest_summary &) const = default;
};

// One reply, taken from the kernel, with what it must read as.
struct reply {
    family f;
    alignas(4) uint8_t bytes[GENL_REPLY_MAX];
    size_t len;
    nest_summary expected;
};

// The replies measured, kept for the run's whole length.
std::vector<reply> replies;

// The controller's reply for `name`, from a plain request on a plain socket.
bool take_reply(const family &f, reply *out)
{
    const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (sock < 0) {
        return false;
    }
    struct {
        nlmsghdr hdr;
        genlmsghdr genl;
        nlattr name_attr;
        char name[GENL_NAMSIZ];
    } request{};
    const size_t name_size = f.name.size() + 1;
    request.name_attr.nla_len = static_cast<uint16_t>(genl::ATTR_HEADER_SIZE + name_size);
    request.name_attr.nla_type = CTRL_ATTR_FAMILY_NAME;
    std::memcpy(request.name, f.name.c_str(), name_size);
    request.hdr.nlmsg_len = genl::ATTRS_OFFSET + genl::attr_stride(request.name_attr.nla_len);
    request.hdr.nlmsg_type = GENL_ID_CTRL;
    request.hdr.nlmsg_flags = NLM_F_REQUEST;
    request.hdr.nlmsg_seq = 1;
    request.genl.cmd = CTRL_CMD_GETFAMILY;
    request.genl.version = 1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t got = -1;
    if (sendto(sock, &request, request.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(request.hdr.nlmsg_len)) {
        got = recv(sock, out->bytes, sizeof out->bytes, 0);
    }
    close(sock);
    nlmsghdr hdr;
    if (got < static_cast<ssize_t>(sizeof hdr)) {
        return false;
    }
    std::memcpy(&hdr, out->bytes, sizeof hdr);
    if (hdr.nlmsg_type != GENL_ID_CTRL || hdr.nlmsg_len > static_cast<size_t>(got)) {
        return false;
    }
    out->f = f;
    out->len = hdr.nlmsg_len;
    return true;
}

[[noreturn]] void wrong(const char *contender, const reply &r)
{
    std::fprintf(stderr, "%s: the reply of %s read as something else\n", contender,
                 r.f.name.c_str());
    std::exit(1);
}

// --- ours: the channel's nest reader ------------------------------------------

nest_summary read_ours(const uint8_t *msg, size_t len)
{
    nest_summary s{};
    genl_attr area;
    genl_attr top[TOP_TABLE_SIZE];
    if (genl_message_attrs(msg, len, &area) != 0 ||
        genl_attr_nested(&area, top, TOP_TABLE_SIZE) != 0 ||
        genl_attr_u16(&top[CTRL_ATTR_FAMILY_ID], &s.family_id) != 0) {
        return s;
    }
    genl_attr_cursor cursor;
    genl_attr_entry entry = GENL_ATTR_ENTRY_INIT;
    int step = 0;
    genl_attr_cursor_init(&cursor, &top[CTRL_ATTR_OPS]);
    while ((step = genl_attr_next(&cursor, &entry)) == 1) {
        genl_attr op[OP_TABLE_SIZE];
        uint32_t id = 0;
        uint32_t flags = 0;
        if (genl_attr_nested(&entry.payload, op, OP_TABLE_SIZE) != 0 ||
            genl_attr_u32(&op[CTRL_ATTR_OP_ID], &id) != 0 ||
            genl_attr_u32(&op[CTRL_ATTR_OP_FLAGS], &flags) != 0) {
            return s;
        }
        ++s.ops;
        s.op_id_sum += id;
        s.op_flags_sum += flags;
    }
    if (step < 0) {
        return s;
    }
    genl_attr_cursor_init(&cursor, &top[CTRL_ATTR_MCAST_GROUPS]);
    while ((step = genl_attr_next(&cursor, &entry)) == 1) {
        genl_attr group[GROUP_TABLE_SIZE];
        uint32_t id = 0;
        const char *name = nullptr;
        if (genl_attr_nested(&entry.payload, group, GROUP_TABLE_SIZE) != 0 ||
            genl_attr_u32(&group[CTRL_ATTR_MCAST_GRP_ID], &id) != 0 ||
            (name = genl_attr_string(&group[CTRL_ATTR_MCAST_GRP_NAME])) == nullptr) {
            return s;
        }
        s.first_group = s.groups == 0 ? id : s.first_group;
        ++s.groups;
        s.group_id_sum += id;
        s.name_len_sum += static_cast<uint32_t>(std::strlen(name));
    }
    s.ok = step == 0;
    return s;
}

// --- the floor: one walk of each area, no tables ------------------------------

// The payload of the attribute at `at`, inside an area ending at `end`, and
// the next attribute's offset; false when it does not fit.
struct floor_attr {
    uint32_t type;
    uint32_t payload;
    uint32_t size;
    uint32_t next;
};

bool floor_next(const uint8_t *m, uint32_t at, uint32_t end, floor_attr *a)
{
    if (at + genl::ATTR_HEADER_SIZE > end) {
        return false;
    }
    nlattr h;
    std::memcpy(&h, m + at, sizeof h);
    if (h.nla_len < genl::ATTR_HEADER_SIZE || at + h.nla_len > end) {
        return false;
    }
    *a = floor_attr{static_cast<uint32_t>(h.nla_type & NLA_TYPE_MASK), at + genl::ATTR_HEADER_SIZE,
                    h.nla_len - genl::ATTR_HEADER_SIZE, at + genl::attr_stride(h.nla_len)};
    return true;
}

uint32_t floor_u32(const uint8_t *m, const floor_attr &a)
{
    uint32_t v;
    std::memcpy(&v, m + a.payload, sizeof v);
    return v;
}

nest_summary read_floor(const uint8_t *m, size_t len)
{
    nest_summary s{};
    nlmsghdr hdr;
    std::memcpy(&hdr, m, sizeof hdr);
    if (len < genl::ATTRS_OFFSET || hdr.nlmsg_len > len) {
        return s;
    }
    const uint32_t end = hdr.nlmsg_len;
    floor_attr a;
    for (uint32_t at = genl::ATTRS_OFFSET; at < end; at = a.next) {
        if (!floor_next(m, at, end, &a)) {
            return s;
        }
        if (a.type == CTRL_ATTR_FAMILY_ID && a.size == 2) {
            std::memcpy(&s.family_id, m + a.payload, 2);
        } else if (a.type == CTRL_ATTR_OPS || a.type == CTRL_ATTR_MCAST_GROUPS) {
            const bool ops = a.type == CTRL_ATTR_OPS;
            const uint32_t nest_end = a.payload + a.size;
            floor_attr e;
            for (uint32_t at_e = a.payload; at_e < nest_end; at_e = e.next) {
                if (!floor_next(m, at_e, nest_end, &e)) {
                    return s;
                }
                const uint32_t entry_end = e.payload + e.size;
                floor_attr f;
                uint32_t id = 0;
                uint32_t second = 0;
                for (uint32_t at_f = e.payload; at_f < entry_end; at_f = f.next) {
                    if (!floor_next(m, at_f, entry_end, &f)) {
                        return s;
                    }
                    if (ops && f.size == 4 && f.type == CTRL_ATTR_OP_ID) {
                        id = floor_u32(m, f);
                    } else if (ops && f.size == 4 && f.type == CTRL_ATTR_OP_FLAGS) {
                        second = floor_u32(m, f);
                    } else if (!ops && f.size == 4 && f.type == CTRL_ATTR_MCAST_GRP_ID) {
                        id = floor_u32(m, f);
                    } else if (!ops && f.type == CTRL_ATTR_MCAST_GRP_NAME) {
                        second = static_cast<uint32_t>(
                            strnlen(reinterpret_cast<const char *>(m + f.payload), f.size));
                    }
                }
                if (ops) {
                    ++s.ops;
                    s.op_id_sum += id;
                    s.op_flags_sum += second;
                } else {
                    s.first_group = s.groups == 0 ? id : s.first_group;
                    ++s.groups;
                    s.group_id_sum += id;
                    s.name_len_sum += second;
                }
            }
        }
    }
    s.ok = true;
    return s;
}

#if BENCH_HAVE_LIBMNL
// --- libmnl: its nested parse, every attribute validated by its type -----------

// libmnl's way, as the receiving benchmark has it: mnl_attr_parse and
// mnl_attr_parse_nested index the attributes of the types read, which are
// validated once found.
template <uint16_t TABLE_SIZE> int mnl_index_attr(const nlattr *attr, void *data)
{
    auto *tb = static_cast<const nlattr **>(data);
    const uint16_t type = mnl_attr_get_type(attr);
    if (type < TABLE_SIZE) {
        tb[type] = attr;
    }
    return MNL_CB_OK;
}

// Each attribute of the nest `nest` (nullptr: none) in turn, as libmnl's
// mnl_attr_for_each_nested walks them, whose expansion C++ does not take:
// false as soon as `each` says so.
template <typename F> bool mnl_each_nested(const nlattr *nest, F each)
{
    if (nest == nullptr) {
        return true;
    }
    const auto *start = static_cast<const nlattr *>(mnl_attr_get_payload(nest));
    const char *end = reinterpret_cast<const char *>(start) + mnl_attr_get_payload_len(nest);
    for (const nlattr *pos = start;
         mnl_attr_ok(pos, static_cast<int>(end - reinterpret_cast<const char *>(pos)));
         pos = mnl_attr_next(pos)) {
        if (!each(pos)) {
            return false;
        }
    }
    return true;
}

nest_summary read_libmnl(const uint8_t *msg, size_t len)
{
    nest_summary s{};
    const auto *nlh = reinterpret_cast<const nlmsghdr *>(msg);
    if (!mnl_nlmsg_ok(nlh, static_cast<int>(len))) {
        return s;
    }
    const nlattr *top[TOP_TABLE_SIZE] = {};
    if (mnl_attr_parse(nlh, sizeof(genlmsghdr), mnl_index_attr<TOP_TABLE_SIZE>, top) < MNL_CB_OK ||
        top[CTRL_ATTR_FAMILY_ID] == nullptr ||
        mnl_attr_validate(top[CTRL_ATTR_FAMILY_ID], MNL_TYPE_U16) < 0 ||
        (top[CTRL_ATTR_OPS] != nullptr &&
         mnl_attr_validate(top[CTRL_ATTR_OPS], MNL_TYPE_NESTED) < 0) ||
        (top[CTRL_ATTR_MCAST_GROUPS] != nullptr &&
         mnl_attr_validate(top[CTRL_ATTR_MCAST_GROUPS], MNL_TYPE_NESTED) < 0)) {
        return s;
    }
    s.family_id = mnl_attr_get_u16(top[CTRL_ATTR_FAMILY_ID]);
    const bool ops_ok = mnl_each_nested(top[CTRL_ATTR_OPS], [&s](const nlattr *pos) {
        const nlattr *op[OP_TABLE_SIZE] = {};
        if (mnl_attr_parse_nested(pos, mnl_index_attr<OP_TABLE_SIZE>, op) < MNL_CB_OK ||
            op[CTRL_ATTR_OP_ID] == nullptr ||
            mnl_attr_validate(op[CTRL_ATTR_OP_ID], MNL_TYPE_U32) < 0 ||
            op[CTRL_ATTR_OP_FLAGS] == nullptr ||
            mnl_attr_validate(op[CTRL_ATTR_OP_FLAGS], MNL_TYPE_U32) < 0) {
            return false;
        }
        ++s.ops;
        s.op_id_sum += mnl_attr_get_u32(op[CTRL_ATTR_OP_ID]);
        s.op_flags_sum += mnl_attr_get_u32(op[CTRL_ATTR_OP_FLAGS]);
        return true;
    });
    const bool groups_ok =
        ops_ok && mnl_each_nested(top[CTRL_ATTR_MCAST_GROUPS], [&s](const nlattr *pos) {
            const nlattr *group[GROUP_TABLE_SIZE] = {};
            if (mnl_attr_parse_nested(pos, mnl_index_attr<GROUP_TABLE_SIZE>, group) < MNL_CB_OK ||
                group[CTRL_ATTR_MCAST_GRP_ID] == nullptr ||
                mnl_attr_validate(group[CTRL_ATTR_MCAST_GRP_ID], MNL_TYPE_U32) < 0 ||
                group[CTRL_ATTR_MCAST_GRP_NAME] == nullptr ||
                mnl_attr_validate(group[CTRL_ATTR_MCAST_GRP_NAME], MNL_TYPE_NUL_STRING) < 0) {
                return false;
            }
            const uint32_t id = mnl_attr_get_u32(group[CTRL_ATTR_MCAST_GRP_ID]);
            s.first_group = s.groups == 0 ? id : s.first_group;
            ++s.groups;
            s.group_id_sum += id;
            s.name_len_sum += static_cast<uint32_t>(
                std::strlen(mnl_attr_get_str(group[CTRL_ATTR_MCAST_GRP_NAME])));
            return true;
        });
    if (!groups_ok) {
        return s;
    }
    s.ok = true;
    return s;
}
#endif

template <nest_summary (*read)(const uint8_t *, size_t)>
std::function<void(long)> repeat(const reply *r, const char *name)
{
    return [r, name](long count) {
        for (long i = 0; i < count; ++i) {
            const uint8_t *bytes = r->bytes;
            benchmark::DoNotOptimize(bytes);
            if (!(read(bytes, r->len) == r->expected)) {
                wrong(name, *r);
            }
        }
    };
}

std::vector<bench::contender> setup()
{
    using bench::role;
    std::vector<bench::contender> all;
    // The controller itself, a family with two groups and the large reply of ethtool.
    replies.clear();
    std::vector<family> families;
    family f;
    for (const char *name : {"nlctrl", "thermal", "netdev", "mptcp_pm", "ethtool"}) {
        if ((std::strcmp(name, "netdev") == 0 || std::strcmp(name, "mptcp_pm") == 0) &&
            families.size() > 1) {
            continue; // one family of two groups is enough
        }
        if (bench::find_family(name, &f)) {
            families.push_back(f);
        }
    }
    replies.reserve(families.size());
    for (const family &each : families) {
        replies.emplace_back();
        if (!take_reply(each, &replies.back())) {
            std::printf("cannot take the controller's reply for %s\n", each.name.c_str());
            replies.pop_back();
        }
    }
    for (reply &r : replies) {
        // The floor's reading is the reference; the kernel's own ids check it.
        r.expected = read_floor(r.bytes, r.len);
        if (!r.expected.ok || r.expected.family_id != r.f.id ||
            r.expected.first_group != r.f.group_id) {
            wrong("floor", r);
        }
        const std::string group = "nested/" + r.f.name;
        all.push_back({group, "floor", role::floor, repeat<read_floor>(&r, "floor"), nullptr, ""});
        all.push_back(
            {group, "channel", role::ours, repeat<read_ours>(&r, "channel"), nullptr, ""});
#if BENCH_HAVE_LIBMNL
        all.push_back(
            {group, "libmnl", role::peer, repeat<read_libmnl>(&r, "libmnl"), nullptr, ""});
#else
        all.push_back(bench::missing_peer(group, "libmnl", BENCH_LIBMNL_MISSING));
#endif
    }
    return all;
}

} // namespace

int main(int argc, char **argv)
{
    const int status = bench::run_main(argc, argv, 1000, setup);
    const bool timed =
        argc < 2 || (std::strcmp(argv[1], "--run") != 0 && std::strcmp(argv[1], "--list") != 0);
    if (status == 0 && timed) {
        // Every job's reading was checked against the floor's, itself checked against the kernel's
        // ids.
        std::printf(
            "\nthe replies, as this kernel sent them, each read the same by every contender:");
        for (size_t i = 0; i < replies.size(); ++i) {
            const reply &r = replies[i];
            std::printf(" %s %zu bytes, %u operations, %u groups%s", r.f.name.c_str(), r.len,
                        r.expected.ops, r.expected.groups, i + 1 < replies.size() ? ";" : "\n");
        }
    }
    return status;
}
