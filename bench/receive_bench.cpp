// Receiving queued driver messages of three attributes (4, 8 and 16 bytes):
// genl_receive and genl_channel_receive (attributes by type, typed reads)
// against libnl, libmnl and plain recv loops (the floors).
//
// A second process, the sender, unicasts each batch to the receiving socket's
// port id before the batch is timed (sending to a port needs CAP_NET_ADMIN).
// Every message carries its sequence number; each contender checks that it
// took every message in order, and that nothing is left queued.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/families.h"
#include "bench/peers.h"
#include "bench/side_by_side.h"
#include "genl/channel.h"
#include "genl/genl.h"

#if BENCH_HAVE_LIBNL
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/socket.h>
#endif
#if BENCH_HAVE_LIBMNL
#include <libmnl/libmnl.h>
#endif

namespace {

constexpr uint8_t DRIVER_COMMAND = 1;
constexpr long BATCH = 1000;
// Room for every message of the largest batch that is asked for, with the
// kernel's bookkeeping (several hundred bytes a message).
constexpr int RECEIVE_BUFFER = 4 << 20;

// The driver message: both headers, then attributes of 4, 8 and 16 bytes, each
// holding the sequence number (repeated to fill the larger ones).
struct driver_message {
    nlmsghdr hdr;
    genlmsghdr genl;
    nlattr attr4;
    uint32_t seq4;
    nlattr attr8;
    uint32_t seq8[2]; // a 64-bit value at a 4-byte boundary, as netlink lays it out
    nlattr attr16;
    uint32_t seq16[4];
};
static_assert(sizeof(driver_message) == 60);

// What a receiver asks the sender for.
struct send_request {
    uint32_t port_id;
    uint32_t first_seq;
    uint32_t count;
    int32_t family_id;
};

[[noreturn]] void fail(const char *who, const char *what, long detail)
{
    std::fprintf(stderr, "%s: %s (%ld)\n", who, what, detail);
    std::exit(1);
}

// --- the sender process ------------------------------------------------------

driver_message make_message(int32_t family_id, uint32_t seq)
{
    driver_message m{};
    m.hdr.nlmsg_len = sizeof m;
    m.hdr.nlmsg_type = static_cast<uint16_t>(family_id);
    m.hdr.nlmsg_seq = seq;
    m.genl.cmd = DRIVER_COMMAND;
    m.genl.version = 1;
    m.attr4 = nlattr{8, 1};
    m.seq4 = seq;
    m.attr8 = nlattr{12, 2};
    const uint64_t seq8 = seq;
    std::memcpy(m.seq8, &seq8, sizeof seq8);
    m.attr16 = nlattr{20, 3};
    for (uint32_t &word : m.seq16) {
        word = seq;
    }
    return m;
}

// Sends each asked-for batch without blocking: a receiver whose queue is full
// is reported, never waited on, so that a timed batch is always wholly queued.
int run_sender(int requests, int replies)
{
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        fail("sender", "cannot open a netlink socket", errno);
    }
    send_request request;
    while (read(requests, &request, sizeof request) == sizeof request) {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = request.port_id;
        int32_t status = 0;
        for (uint32_t i = 0; i < request.count && status == 0; ++i) {
            const driver_message m = make_message(request.family_id, request.first_seq + i);
            if (sendto(sock, &m, sizeof m, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
                       sizeof to) != sizeof m) {
                status = errno;
            }
        }
        if (write(replies, &status, sizeof status) != sizeof status) {
            return 1;
        }
    }
    return 0;
}

// --- the receiving side --------------------------------------------------------

struct sender_link {
    int requests = -1;
    int replies = -1;
};
sender_link sender;

void start_sender()
{
    char self[PATH_MAX];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    int to_sender[2];
    int from_sender[2];
    if (len <= 0 || pipe(to_sender) != 0 || pipe(from_sender) != 0) {
        fail("receiver", "cannot start the sender", errno);
    }
    self[len] = '\0';
    const pid_t pid = fork();
    if (pid == 0) {
        close(to_sender[1]);
        close(from_sender[0]);
        char in[16];
        char out[16];
        std::snprintf(in, sizeof in, "%d", to_sender[0]);
        std::snprintf(out, sizeof out, "%d", from_sender[1]);
        // A fresh program, so that neither valgrind nor strace follows it.
        execl(self, self, "--sender", in, out, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        fail("receiver", "cannot fork the sender", errno);
    }
    close(to_sender[0]);
    close(from_sender[1]);
    sender.requests = to_sender[1];
    sender.replies = from_sender[0];
}

// What every receiver keeps: its socket, the next sequence number it expects,
// and the three destinations.
struct receiver {
    const char *name = "";
    int fd = -1;
    uint32_t port_id = 0;
    int32_t family_id = -1;
    uint32_t next_seq = 0;
    uint32_t dest4 = 0;
    uint64_t dest8 = 0;
    uint32_t dest16[4] = {};
};

void grow_receive_buffer(const receiver &r)
{
    const int size = RECEIVE_BUFFER;
    if (setsockopt(r.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
        setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        fail(r.name, "cannot size the receive buffer", errno);
    }
}

uint32_t port_of(int fd)
{
    sockaddr_nl address{};
    socklen_t len = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len) != 0) {
        fail("receiver", "getsockname", errno);
    }
    return address.nl_pid;
}

// Untimed: the queue must be empty, then the sender queues `count` messages.
void queue_batch(receiver *r, long count)
{
    char byte;
    if (recv(r->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) {
        fail(r->name, "a message was left queued after a batch", r->next_seq);
    }
    const send_request request{r->port_id, r->next_seq, static_cast<uint32_t>(count), r->family_id};
    int32_t status = -1;
    if (write(sender.requests, &request, sizeof request) != sizeof request ||
        read(sender.replies, &status, sizeof status) != sizeof status || status != 0) {
        fail(r->name, "the sender could not queue the batch; errno", status);
    }
}

// The destinations must hold the expected message's payloads, all three of them.
void check_taken(receiver *r)
{
    const uint32_t seq = r->next_seq;
    if (r->dest4 != seq || r->dest8 != seq || r->dest16[0] != seq || r->dest16[3] != seq) {
        fail(r->name, "message lost or out of order; expected sequence number", seq);
    }
    ++r->next_seq;
}

receiver make_plain_receiver(const char *name)
{
    receiver r{.name = name, .fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC)};
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (r.fd < 0 || bind(r.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        fail(name, "cannot open a netlink socket", errno);
    }
    return r;
}

// The floor: one recv of the known message, payloads copied from fixed places.
void take_plain(receiver *r, driver_message *m)
{
    if (recv(r->fd, m, sizeof(genl_msg), 0) != sizeof *m) {
        fail(r->name, "recv", errno);
    }
    r->dest4 = m->seq4;
    std::memcpy(&r->dest8, m->seq8, sizeof r->dest8);
    std::memcpy(r->dest16, m->seq16, sizeof r->dest16);
    check_taken(r);
}

void run_floor_recv(receiver *r, long count)
{
    alignas(8) uint8_t buf[sizeof(genl_msg)];
    auto *m = reinterpret_cast<driver_message *>(buf);
    for (long i = 0; i < count; ++i) {
        take_plain(r, m);
    }
}

void run_floor_select_recv(receiver *r, long count)
{
    alignas(8) uint8_t buf[sizeof(genl_msg)];
    auto *m = reinterpret_cast<driver_message *>(buf);
    for (long i = 0; i < count; ++i) {
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(r->fd, &read_set);
        timeval timeout{1, 0};
        if (select(r->fd + 1, &read_set, nullptr, nullptr, &timeout) != 1) {
            fail(r->name, "select", errno);
        }
        take_plain(r, m);
    }
}

void run_genl(receiver *r, long count)
{
    for (long i = 0; i < count; ++i) {
        if (genl_receive(r->fd, r->family_id, DRIVER_COMMAND, 1000000, 3, &r->dest4, &r->dest8,
                         r->dest16) != 1) {
            fail(r->name, "genl_receive did not accept the message; errno", errno);
        }
        check_taken(r);
    }
}

genl_channel bench_channel;

// The channel's way, the job libmnl's does below: the attributes found by
// type, the two numbers read with their sizes checked, the third's length.
void run_channel(receiver *r, long count)
{
    alignas(4) static uint8_t buf[GENL_REPLY_MAX];
    genl_attr attrs[4];
    genl_event event;
    for (long i = 0; i < count; ++i) {
        if (genl_channel_receive(&bench_channel, 1000000, buf, sizeof buf, attrs, 4, &event) !=
                GENL_EVENT_MESSAGE ||
            event.command != DRIVER_COMMAND || genl_attr_u32(&attrs[1], &r->dest4) != 0 ||
            genl_attr_u64(&attrs[2], &r->dest8) != 0 || attrs[3].len < sizeof r->dest16) {
            fail(r->name, "genl_channel_receive did not take the message; errno", errno);
        }
        std::memcpy(r->dest16, attrs[3].data, sizeof r->dest16);
        check_taken(r);
    }
}

#if BENCH_HAVE_LIBNL
nl_sock *libnl_sock = nullptr;

// libnl's way: a valid-message callback that parses with genlmsg_parse and a policy.
int libnl_valid(nl_msg *msg, void *arg)
{
    auto *r = static_cast<receiver *>(arg);
    static nla_policy policy[4];
    policy[1].type = NLA_U32;
    policy[2].type = NLA_U64;
    policy[3].minlen = 16;
    nlattr *attrs[4];
    if (genlmsg_parse(nlmsg_hdr(msg), 0, attrs, 3, policy) < 0 || attrs[1] == nullptr ||
        attrs[2] == nullptr || attrs[3] == nullptr) {
        return NL_STOP;
    }
    r->dest4 = nla_get_u32(attrs[1]);
    r->dest8 = nla_get_u64(attrs[2]);
    std::memcpy(r->dest16, nla_data(attrs[3]), sizeof r->dest16);
    check_taken(r);
    return NL_OK;
}

receiver make_libnl_receiver()
{
    libnl_sock = nl_socket_alloc();
    if (libnl_sock == nullptr || genl_connect(libnl_sock) != 0) {
        fail("libnl", "cannot connect", 0);
    }
    // The messages are not answers to requests of this socket.
    nl_socket_disable_seq_check(libnl_sock);
    return receiver{.name = "libnl", .fd = nl_socket_get_fd(libnl_sock)};
}

void run_libnl(receiver *r, long count)
{
    nl_socket_modify_cb(libnl_sock, NL_CB_VALID, NL_CB_CUSTOM, libnl_valid, r);
    for (long i = 0; i < count; ++i) {
        const uint32_t before = r->next_seq;
        if (nl_recvmsgs_default(libnl_sock) < 0 || r->next_seq != before + 1) {
            fail(r->name, "nl_recvmsgs did not deliver the message", before);
        }
    }
}
#endif

#if BENCH_HAVE_LIBMNL
mnl_socket *libmnl_sock = nullptr;

int libmnl_attr(const nlattr *attr, void *data)
{
    const nlattr **attrs = static_cast<const nlattr **>(data);
    const uint16_t type = mnl_attr_get_type(attr);
    if (type >= 1 && type <= 3) {
        attrs[type] = attr;
    }
    return MNL_CB_OK;
}

// libmnl's way: mnl_cb_run calls this for the message, mnl_attr_parse indexes its attributes.
int libmnl_message(const nlmsghdr *nlh, void *data)
{
    auto *r = static_cast<receiver *>(data);
    const nlattr *attrs[4] = {};
    if (mnl_attr_parse(nlh, sizeof(genlmsghdr), libmnl_attr, attrs) < 0 || attrs[1] == nullptr ||
        mnl_attr_validate(attrs[1], MNL_TYPE_U32) < 0 || attrs[2] == nullptr ||
        mnl_attr_validate(attrs[2], MNL_TYPE_U64) < 0 || attrs[3] == nullptr ||
        mnl_attr_get_payload_len(attrs[3]) < 16) {
        return MNL_CB_ERROR;
    }
    r->dest4 = mnl_attr_get_u32(attrs[1]);
    r->dest8 = mnl_attr_get_u64(attrs[2]);
    std::memcpy(r->dest16, mnl_attr_get_payload(attrs[3]), sizeof r->dest16);
    check_taken(r);
    return MNL_CB_OK;
}

receiver make_libmnl_receiver()
{
    libmnl_sock = mnl_socket_open(NETLINK_GENERIC);
    if (libmnl_sock == nullptr || mnl_socket_bind(libmnl_sock, 0, MNL_SOCKET_AUTOPID) != 0) {
        fail("libmnl", "cannot open a socket", errno);
    }
    return receiver{.name = "libmnl", .fd = mnl_socket_get_fd(libmnl_sock)};
}

void run_libmnl(receiver *r, long count)
{
    static char buf[8192];
    for (long i = 0; i < count; ++i) {
        const uint32_t before = r->next_seq;
        const ssize_t received = mnl_socket_recvfrom(libmnl_sock, buf, sizeof buf);
        if (received <= 0 ||
            mnl_cb_run(buf, static_cast<size_t>(received), 0, 0, libmnl_message, r) < 0 ||
            r->next_seq != before + 1) {
            fail(r->name, "the message was not taken", before);
        }
    }
}
#endif

// Receivers live as long as the process; the contenders hold pointers to them.
receiver receivers[6];
int receiver_count = 0;

receiver *keep(receiver r)
{
    grow_receive_buffer(r);
    r.port_id = port_of(r.fd);
    receivers[receiver_count] = r;
    return &receivers[receiver_count++];
}

bench::contender make(const std::string &group, const char *name, bench::role kind, receiver *r,
                      void (*run)(receiver *, long))
{
    return bench::contender{group,
                            name,
                            kind,
                            [r, run](long count) { run(r, count); },
                            [r](long count) { queue_batch(r, count); },
                            ""};
}

std::vector<bench::contender> setup()
{
    using bench::role;
    const std::vector<bench::family> families = bench::find_families();
    if (families.empty()) {
        return {};
    }
    // The family with a driver's kind of group if there is one.
    const bench::family &f = families.back();
    start_sender();

    const std::string group = "receive/queued";
    std::vector<bench::contender> all;
    all.push_back(make(group, "floor_recv", role::floor, keep(make_plain_receiver("floor_recv")),
                       run_floor_recv));
    all.push_back(make(group, "floor_select_recv", role::peer,
                       keep(make_plain_receiver("floor_select_recv")), run_floor_select_recv));

    int32_t family_id = -1;
    char group_name[GENL_NAMSIZ];
    uint32_t group_id = 0;
    const int sock = genl_open_channel(f.name.c_str(), &family_id, group_name, &group_id);
    if (sock < 0) {
        fail("genl", "cannot open a channel", errno);
    }
    all.push_back(
        make(group, "genl", role::ours, keep(receiver{.name = "genl", .fd = sock}), run_genl));
    genl_open_error why;
    if (genl_channel_open(&bench_channel, f.name.c_str(), f.group_name.c_str(), &why) != 0) {
        fail("channel", "cannot open a channel; errno", errno);
    }
    all.push_back(make(group, "channel", role::ours_too,
                       keep(receiver{.name = "channel", .fd = bench_channel.sock}), run_channel));
#if BENCH_HAVE_LIBNL
    all.push_back(make(group, "libnl", role::peer, keep(make_libnl_receiver()), run_libnl));
#else
    all.push_back(bench::missing_peer(group, "libnl", BENCH_LIBNL_MISSING));
#endif
#if BENCH_HAVE_LIBMNL
    all.push_back(make(group, "libmnl", role::peer, keep(make_libmnl_receiver()), run_libmnl));
#else
    all.push_back(bench::missing_peer(group, "libmnl", BENCH_LIBMNL_MISSING));
#endif
    // The peers take the driver's family id too, so that every message is alike.
    for (int i = 0; i < receiver_count; ++i) {
        receivers[i].family_id = family_id;
    }
    return all;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--sender") == 0) {
        return run_sender(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    const int status = bench::run_main(argc, argv, BATCH, setup);
    const bool timed =
        argc < 2 || (std::strcmp(argv[1], "--run") != 0 && std::strcmp(argv[1], "--list") != 0);
    if (status == 0 && timed && receiver_count > 0) {
        // Each message was checked as it was taken; a lost one would have ended the run.
        std::printf("\nmessages taken, every one in order, none lost:");
        for (int i = 0; i < receiver_count; ++i) {
            std::printf(" %s %u%s", receivers[i].name, receivers[i].next_seq,
                        i + 1 < receiver_count ? "," : "\n");
        }
    }
    return status;
}
