// The whole system against the model beeper driver, on the emulated board
// only (it needs the module): the installed command, the library's channel
// and value files, each verdict read from the kernel and the driver.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/input.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "genl/genl.h"
#include "model_access.h"
#include "model_messages.h"
#include "toolkit/beeper_volume_texts.h"
#include "toolkit/netlink_bytes.h"
#include "toolkit/netlink_socket.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"
#include "util/value_file.h"

namespace {

constexpr const char *INSTALLED_COMMAND = "/usr/bin/beeper-volume";

// What the kernel's controller says of a family, read by the toolkit's
// decoder rather than the library: reply_size 0 when it knows no such family.
kernel_family ask_controller(const char *family)
{
    const controller_answer answer = controller_exchange(
        message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, attr(CTRL_ATTR_FAMILY_NAME, text_z(family)), {},
                NLM_F_REQUEST));
    EXPECT_TRUE(answer.sent);
    if (answer.replies.empty() || get_le16(answer.replies[0].data() + 4) != GENL_ID_CTRL) {
        return {}; // an NLMSG_ERROR: unknown family
    }
    const bytes &reply = answer.replies[0];
    return decode_family(reply.data(), static_cast<uint32_t>(reply.size()));
}

// The volume attribute as the kernel hands it out, read plainly.
std::string sysfs_text(const std::string &path)
{
    char text[64] = {};
    const int fd = open(path.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    return n >= 0 ? std::string(text, size_t(n)) : "unreadable";
}

// The installed command with `args`, as a user runs it.
process_result run_command(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = target_command(INSTALLED_COMMAND);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// A number that a sysfs file holds; -1 when it holds none.
long sysfs_number(const std::string &path)
{
    const std::string text = sysfs_text(path);
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\n' ? value : -1;
}

// Writes one EV_SND volume event for each of `levels` to the model's event
// node, in one write: 0 when all were taken, or the errno.
int write_volume_events(const std::vector<int32_t> &levels)
{
    std::vector<input_event> events(levels.size());
    for (size_t i = 0; i < levels.size(); ++i) {
        events[i] = input_event{};
        events[i].type = EV_SND;
        events[i].code = BEEPER_MODEL_VOLUME_CODE;
        events[i].value = levels[i];
    }
    const int device = open(BEEPER_DEVICE_LINK, O_WRONLY | O_CLOEXEC);
    if (device < 0) {
        return errno;
    }
    const size_t size = events.size() * sizeof events[0];
    const ssize_t written = write(device, events.data(), size);
    const int error = written == ssize_t(size) ? 0 : written < 0 ? errno : EIO;
    close(device);
    return error;
}

// The errno that the kernel's NLMSG_ERROR answer to `request` carries (0
// for an acknowledgement), or -1 when the answer is something else.
int netlink_answer_error(int protocol, const bytes &request)
{
    const int sock = bound_netlink_socket(protocol);
    EXPECT_EQ(send(sock, request.data(), request.size(), 0), ssize_t(request.size()));
    uint8_t answer[1024];
    const ssize_t n = recv(sock, answer, sizeof answer, 0);
    close(sock);
    if (n < 20 || get_le16(answer + 4) != NLMSG_ERROR) {
        return -1;
    }
    int32_t error;
    std::memcpy(&error, answer + 16, sizeof error);
    return -error;
}

std::string step4_line(int error)
{
    return "Retrieving family and multicast ID from driver failed with error " +
           std::to_string(error) + " (" + std::strerror(error) + ")\n";
}

// genl_open_channel on the model's family fails at resolution: the step-4
// line with the errno from before, nothing written but the family id, no
// descriptor left.
void expect_open_fails_at_resolution()
{
    const int before = open_fd_count();
    int32_t family_id = 5;
    char group_name[GENL_NAMSIZ] = "untouched";
    uint32_t group_id = 77;
    testing::internal::CaptureStdout();
    errno = EDOM;
    const int channel = genl_open_channel(BEEPER_FAMILY_NAME, &family_id, group_name, &group_id);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), step4_line(EDOM));
    EXPECT_EQ(channel, -1);
    EXPECT_EQ(family_id, -1);
    EXPECT_STREQ(group_name, "untouched");
    EXPECT_EQ(group_id, 77u);
    EXPECT_EQ(open_fd_count(), before);
}

// The file of the model's parameter `name`.
std::string param_path(const char *name)
{
    return std::string(BEEPER_MODEL_PARAMS_DIR "/") + name;
}

// Writes `value` to the model's parameter `name`: write_file_value's result.
ssize_t set_param(const char *name, const std::string &value)
{
    return write_file_value(param_path(name).c_str(), value.data(), value.size());
}

// Makes sure that the model is loaded as it normally is and linked at
// /dev/input/beeper0; opens a channel to its family, which each test owns.
class ModelDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (first_line(param_path("many_ops")) != "N" ||
            first_line(param_path("group_pad")) != "0") {
            unload_module(BEEPER_MODEL_MODULE);
            ASSERT_EQ(load_module(MODEL_MODULE_PATH, ""), 0);
        }
        ASSERT_EQ(set_param("get_delay_ms", "0"), 1);
        ASSERT_EQ(set_param("get_error", "0"), 1);
        ASSERT_EQ(set_param("hold_messages", "0"), 1);
        ASSERT_EQ(set_param("fail_messages", "0"), 1);
        ASSERT_NE(link_model_beeper(), "");
        volume_ = BEEPER_MODEL_VOLUME_PATH;
        fds_before_ = open_fd_count();
        channel_ = genl_open_channel(BEEPER_FAMILY_NAME, &family_id_, group_name_, &group_id_);
        ASSERT_GE(channel_, 0);
    }
    void TearDown() override
    {
        if (channel_ >= 0) {
            EXPECT_EQ(genl_close_channel(channel_), 0);
        }
        EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor was left open";
    }

    // The model loaded afresh with `params`, and the test's channel opened again.
    void reload_model(const char *params)
    {
        if (channel_ >= 0) {
            ASSERT_EQ(genl_close_channel(channel_), 0);
            channel_ = -1;
        }
        ASSERT_EQ(unload_module(BEEPER_MODEL_MODULE), 0);
        ASSERT_EQ(load_module(MODEL_MODULE_PATH, params), 0);
        ASSERT_NE(link_model_beeper(), "");
        channel_ = genl_open_channel(BEEPER_FAMILY_NAME, &family_id_, group_name_, &group_id_);
        ASSERT_GE(channel_, 0);
    }

    // True when nothing at all waits on the channel.
    bool channel_empty() const
    {
        uint8_t rest[512];
        return recv(channel_, rest, sizeof rest, MSG_DONTWAIT) == -1 && errno == EAGAIN;
    }

    // The driver's level by GET_VOLUME, asked on a socket of its own.
    volume_message ask_driver() const { return ask_volume(family_id_); }

    std::string volume_;
    int fds_before_ = -1;
    int channel_ = -1;
    int32_t family_id_ = -1;
    char group_name_[GENL_NAMSIZ] = "";
    uint32_t group_id_ = 0;
};

// The attributes of a change that this process made.
bytes volume_attrs(int32_t level, uint32_t source, uint32_t sequence)
{
    return ::volume_attrs(level, source, sequence, own_command_name());
}

// The netlink monitor device that the first test brings up.
constexpr const char *TAP_NAME = "nlmon-beeper";

// Creates the nlmon device `name`, up, by rtnetlink: its errno (0 once made).
int create_netlink_tap(const char *name)
{
    bytes request;
    const bytes attrs = concat({attr(IFLA_IFNAME, text_z(name)),
                                attr(IFLA_LINKINFO, attr(IFLA_INFO_KIND, text_z("nlmon")))});
    put_u32(request, uint32_t(NLMSG_HDRLEN + sizeof(ifinfomsg) + attrs.size()));
    put_u16(request, RTM_NEWLINK);
    put_u16(request, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    put_u32(request, 1);
    put_u32(request, 0);
    ifinfomsg link = {};
    link.ifi_family = AF_UNSPEC;
    link.ifi_flags = IFF_UP;
    link.ifi_change = IFF_UP;
    const auto *raw = reinterpret_cast<const uint8_t *>(&link);
    request.insert(request.end(), raw, raw + sizeof link);
    request.insert(request.end(), attrs.begin(), attrs.end());
    return netlink_answer_error(NETLINK_ROUTE, request);
}

// A netlink tap, as anyone debugging netlink adds one, copies each message
// that the model sends through a network device: the message reaches it
// whole. The tap stays up, so that the tests after this one send through it.
TEST_F(ModelDriver, NetlinkTapSeesTheMessages)
{
    ASSERT_EQ(create_netlink_tap(TAP_NAME), 0);
    const int tap = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(tap, 0);
    sockaddr_ll where = {};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = int(if_nametoindex(TAP_NAME));
    ASSERT_GT(where.sll_ifindex, 0);
    ASSERT_EQ(bind(tap, reinterpret_cast<const sockaddr *>(&where), sizeof where), 0);
    const timeval wait = {2, 0};
    ASSERT_EQ(setsockopt(tap, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);

    const uint32_t sequence = ask_driver().sequence + 1;
    ASSERT_EQ(write_volume_events({42}), 0);
    const bytes expected = message(uint16_t(family_id_), BEEPER_CMD_VOLUME,
                                   volume_attrs(42, BEEPER_SOURCE_EVENT, sequence));
    bool seen = false;
    uint8_t frame[512];
    for (ssize_t n; !seen && (n = recv(tap, frame, sizeof frame, 0)) > 0;) {
        seen = bytes(frame, frame + n) == expected;
    }
    close(tap);
    EXPECT_TRUE(seen) << "the tap never showed the model's message";
    volume_message told;
    ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1);
    EXPECT_EQ(told.sequence, sequence);
}

TEST_F(ModelDriver, ChannelHasTheFamilyAndGroupTheKernelReports)
{
    const kernel_family kernel = ask_controller(BEEPER_FAMILY_NAME);
    ASSERT_GT(kernel.reply_size, 0u);
    EXPECT_LE(kernel.reply_size, sizeof(genl_msg));
    EXPECT_EQ(family_id_, kernel.id);
    EXPECT_EQ(group_id_, kernel.group_id);
    EXPECT_EQ(std::string(group_name_), kernel.group_name);
    EXPECT_EQ(kernel.group_name, BEEPER_GROUP_NAME);
}

TEST_F(ModelDriver, CommandSetsTheDriversLevelAndTheDriverTellsTheChannel)
{
    const char *levels[] = {"16", "-1", "0", "2147483647", "-2147483648"};
    for (const char *level : levels) {
        SCOPED_TRACE(level);
        const uint32_t before = ask_driver().sequence;
        const process_result run = run_command({level});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, success_for(static_cast<int32_t>(std::stol(level))));
        EXPECT_EQ(run.err, "");

        volume_message told;
        ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1);
        EXPECT_EQ(std::to_string(told.level), level);
        EXPECT_EQ(told.source, uint32_t(BEEPER_SOURCE_EVENT));
        EXPECT_EQ(told.kind, uint32_t(BEEPER_SOURCE_EVENT));
        EXPECT_EQ(told.detail, "beeper-volume") << "the writer's name";
        EXPECT_EQ(told.sequence, before + 1);
        EXPECT_TRUE(channel_empty()) << "more than one message for one run";

        EXPECT_EQ(sysfs_text(volume_), std::string(level) + "\n");
        EXPECT_EQ(std::to_string(ask_driver().level), level);
        char value[32];
        std::memset(value, 'x', sizeof value);
        const std::string text = std::string(level) + '\0';
        EXPECT_EQ(read_file_value(volume_.c_str(), value, sizeof value), ssize_t(text.size()));
        EXPECT_EQ(std::string(value, text.size()), text);
        EXPECT_EQ(value[text.size()], 'x');
    }
}

TEST_F(ModelDriver, RefusedArgumentsChangeNothing)
{
    ASSERT_EQ(write_file_value(volume_.c_str(), "77", 2), 2);
    volume_message set;
    ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &set), 1);
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"2147483648"}, REFUSED},
        {{"12abc"}, REFUSED},
        {{}, usage_for(INSTALLED_COMMAND)},
        {{"1", "2"}, usage_for(INSTALLED_COMMAND)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
        const process_result run = run_command(c.args);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, c.out);
        volume_message told;
        EXPECT_EQ(receive_volume(channel_, family_id_, 300000, &told), 0);
        EXPECT_TRUE(channel_empty());
        EXPECT_EQ(sysfs_text(volume_), "77\n");
        EXPECT_EQ(ask_driver().sequence, set.sequence);
    }
}

TEST_F(ModelDriver, SysfsWritesAreToldAsSysfsAndBadOnesRefused)
{
    const uint32_t before = ask_driver().sequence;
    ASSERT_EQ(write_file_value(volume_.c_str(), "-7\n", 3), 3);
    volume_message told;
    ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1);
    EXPECT_EQ(told.level, -7);
    EXPECT_EQ(told.source, uint32_t(BEEPER_SOURCE_SYSFS));
    EXPECT_EQ(told.kind, uint32_t(BEEPER_SOURCE_SYSFS));
    EXPECT_EQ(told.detail, own_command_name());
    EXPECT_EQ(told.sequence, before + 1);
    EXPECT_EQ(sysfs_text(volume_), "-7\n");
    // GET's answer has the same form: the last change, its origin too.
    const volume_message now = ask_driver();
    EXPECT_EQ(now.sequence, told.sequence);
    EXPECT_EQ(now.kind, uint32_t(BEEPER_SOURCE_SYSFS));
    EXPECT_EQ(now.detail, told.detail);

    const struct {
        const char *text;
        ssize_t result;
    } refused[] = {{"12abc", -EINVAL}, {"0x10", -EINVAL}, {"2147483648", -ERANGE}};
    for (const auto &bad : refused) {
        SCOPED_TRACE(bad.text);
        EXPECT_EQ(write_file_value(volume_.c_str(), bad.text, std::strlen(bad.text)), bad.result);
        EXPECT_EQ(receive_volume(channel_, family_id_, 200000, &told), 0);
        EXPECT_EQ(sysfs_text(volume_), "-7\n");
    }
}

// Thousands of changes, each taken before the next: all arrive, in order.
TEST_F(ModelDriver, PacedChangesAllArriveInOrder)
{
    const uint32_t first = ask_driver().sequence + 1;
    for (uint32_t i = 0; i < 2000; ++i) {
        const std::string text = std::to_string(i);
        ASSERT_EQ(write_file_value(volume_.c_str(), text.data(), text.size()),
                  ssize_t(text.size()));
        volume_message told;
        ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1) << i;
        ASSERT_EQ(told.sequence, first + i);
        ASSERT_EQ(told.level, int32_t(i));
    }
}

// Thousands of changes in one write to the event node, faster than a small
// receive buffer is read: the sequence numbers show every message lost. The
// kernel reports an overrun once, at the next receive, before the messages
// that the socket still holds, which may show the driver's own gaps; the
// socket then drops everything until its queue has been read empty, so its
// loss is the gap before the first message after that. Every other gap is
// the driver's and must be counted in `dropped`; and every number that the
// driver dropped is missing.
TEST_F(ModelDriver, BurstOverrunIsReportedAndCounted)
{
    constexpr uint32_t burst = 4096;
    const int small = 16384;
    ASSERT_EQ(setsockopt(channel_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const uint32_t first = ask_driver().sequence + 1;
    const long dropped_before = sysfs_number(BEEPER_MODEL_DROPPED_PATH);

    std::vector<int32_t> levels(burst);
    for (uint32_t i = 0; i < burst; ++i) {
        levels[i] = int32_t(i + 1);
    }
    EXPECT_EQ(write_volume_events(levels), 0);
    EXPECT_EQ(sysfs_text(volume_), std::to_string(burst) + "\n");

    uint32_t next = first;
    uint32_t received = 0, lost = 0, overruns = 0, unreported = 0;
    bool overrun_pending = false; // an ENOBUFS whose loss has not shown yet
    bool drained = false;         // the queue read empty since that ENOBUFS
    bool tail_sent = false;
    for (;;) {
        errno = 0;
        volume_message told;
        const int got = receive_volume(channel_, family_id_, 500000, &told);
        if (got == 0 && errno == ENOBUFS) {
            ++overruns;
            overrun_pending = true;
            drained = false;
            continue;
        }
        if (got != 1) {
            // Drained: one more change shows, by its number, what went missing.
            ASSERT_FALSE(tail_sent) << "the change after the burst never arrived";
            ASSERT_EQ(write_file_value(volume_.c_str(), "0", 1), 1);
            tail_sent = true;
            drained = true;
            continue;
        }
        ASSERT_GE(told.sequence, next) << "out of order";
        if (told.sequence > next) {
            lost += told.sequence - next;
            if (!overrun_pending) {
                unreported += told.sequence - next;
            } else if (drained) {
                overrun_pending = false; // the overrun's own loss, maybe with drops
            }
            // Otherwise the queue may have run empty unseen: either kind.
        }
        ++received;
        next = told.sequence + 1;
        if (told.source == BEEPER_SOURCE_SYSFS) {
            EXPECT_EQ(told.sequence, first + burst);
            break;
        }
        EXPECT_EQ(told.level, int32_t(told.sequence - first + 1));
    }
    const long dropped = sysfs_number(BEEPER_MODEL_DROPPED_PATH) - dropped_before;
    std::printf("burst of %u: %u received, %u lost after %u ENOBUFS report%s, %ld dropped by "
                "the driver\n",
                burst, received - 1, lost, overruns, overruns == 1 ? "" : "s", dropped);
    EXPECT_LE(unreported, dropped) << "messages lost with neither an ENOBUFS nor a count";
    EXPECT_GE(long(lost), dropped) << "more counted as dropped than went missing";
    EXPECT_EQ(received - 1 + lost, burst);
    EXPECT_GT(overruns, 0u) << "a 16 KB buffer took the whole burst: nothing was tested";
}

// A producer that the publishing work cannot interrupt (a real-time task on
// the CPU where the work is queued) fills the driver's queue: the changes
// beyond it are numbered, counted as dropped and never sent, and a listener
// with room for everything sees their gap with no ENOBUFS.
TEST_F(ModelDriver, ChangesBeyondAFullQueueAreCountedAsDropped)
{
    constexpr uint32_t beyond = 100;
    const int roomy = 4 << 20;
    ASSERT_EQ(setsockopt(channel_, SOL_SOCKET, SO_RCVBUFFORCE, &roomy, sizeof roomy), 0);
    const uint32_t first = ask_driver().sequence + 1;
    const long dropped_before = sysfs_number(BEEPER_MODEL_DROPPED_PATH);
    ASSERT_GE(dropped_before, 0);

    std::vector<int32_t> levels(BEEPER_MODEL_QUEUE_LEN + beyond);
    for (size_t i = 0; i < levels.size(); ++i) {
        levels[i] = int32_t(1000 + i);
    }
    const sched_param realtime = {1};
    ASSERT_EQ(sched_setscheduler(0, SCHED_FIFO, &realtime), 0);
    const int written = write_volume_events(levels);
    const sched_param ordinary = {0};
    ASSERT_EQ(sched_setscheduler(0, SCHED_OTHER, &ordinary), 0);
    ASSERT_EQ(written, 0);
    EXPECT_EQ(sysfs_number(BEEPER_MODEL_DROPPED_PATH) - dropped_before, long(beyond));
    ASSERT_EQ(write_file_value(volume_.c_str(), "5", 1), 1);

    for (uint32_t i = 0; i < BEEPER_MODEL_QUEUE_LEN; ++i) {
        errno = 0;
        volume_message told;
        ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1) << i << " " << errno;
        ASSERT_EQ(told.sequence, first + i);
        ASSERT_EQ(told.level, levels[i]);
    }
    // The write after the burst, with the number after the dropped ones.
    volume_message tail;
    errno = 0;
    ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &tail), 1) << errno;
    EXPECT_EQ(tail.sequence, first + BEEPER_MODEL_QUEUE_LEN + beyond);
    EXPECT_EQ(tail.source, uint32_t(BEEPER_SOURCE_SYSFS));
    EXPECT_TRUE(channel_empty());
    EXPECT_EQ(sysfs_number(BEEPER_MODEL_DROPPED_PATH) - dropped_before, long(beyond));
}

// The model's message as it arrives, decoded by nobody: the netlink and
// generic headers, then level (s32), source and sequence (u32), and the
// origin nest, in order.
TEST_F(ModelDriver, MessageCarriesLevelSourceAndSequenceInThatOrder)
{
    const struct {
        const char *text;
        int32_t level;
    } cases[] = {{"-5", -5}, {"2147483647", 2147483647}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const uint32_t sequence = ask_driver().sequence + 1;
        ASSERT_EQ(write_file_value(volume_.c_str(), c.text, std::strlen(c.text)),
                  ssize_t(std::strlen(c.text)));
        const bytes expected = message(uint16_t(family_id_), BEEPER_CMD_VOLUME,
                                       volume_attrs(c.level, BEEPER_SOURCE_SYSFS, sequence));
        uint8_t datagram[256];
        const ssize_t n = recv(channel_, datagram, sizeof datagram, 0);
        ASSERT_EQ(n, ssize_t(expected.size()));
        EXPECT_EQ(bytes(datagram, datagram + n), expected);
    }
}

// GET takes no attribute: a request with any, or with a nonzero reserved
// field, is refused; a plain one is answered.
TEST_F(ModelDriver, GetRefusesAttributesAndReservedBits)
{
    const uint16_t id = uint16_t(family_id_);
    auto get = [id](const bytes &attrs) {
        return message(id, BEEPER_CMD_GET_VOLUME, attrs, {}, NLM_F_REQUEST | NLM_F_ACK);
    };
    bytes reserved = get({});
    reserved[18] = 1;
    const struct {
        const char *what;
        bytes request;
    } refused[] = {
        {"level", get(attr(BEEPER_ATTR_LEVEL, le32(7)))},
        {"source", get(attr(BEEPER_ATTR_SOURCE, le32(BEEPER_SOURCE_SYSFS)))},
        {"sequence", get(attr(BEEPER_ATTR_SEQUENCE, le32(1)))},
        {"type 0", get(attr(0, le32(0)))},
        {"type 9", get(attr(9, le32(0)))},
        {"reserved field", reserved},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(netlink_answer_error(NETLINK_GENERIC, c.request), EINVAL);
    }
    const volume_message before = ask_driver();
    const volume_message again = ask_driver();
    EXPECT_EQ(again.sequence, before.sequence);
    EXPECT_EQ(again.level, before.level);
    EXPECT_TRUE(channel_empty());
}

// Inhibiting and uninhibiting the input device makes the input core replay
// its sound state to the driver (0, then 0 or 1): no change, no message.
// Events after it are changes again, 0 and 1 too.
TEST_F(ModelDriver, InhibitReplaysAreNoChanges)
{
    const std::string inhibited = model_input_dir() + "/inhibited";
    const int32_t levels[] = {16, 1, 0, -3};
    for (const int32_t level : levels) {
        SCOPED_TRACE(level);
        ASSERT_EQ(write_volume_events({level}), 0);
        volume_message set;
        ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &set), 1);
        ASSERT_EQ(set.level, level);

        const char *steps[] = {"1", "0", "1", "0"};
        for (const char *step : steps) {
            SCOPED_TRACE(std::string("inhibited ") + step);
            ASSERT_EQ(write_file_value(inhibited.c_str(), step, 1), 1);
            ASSERT_EQ(sysfs_text(inhibited), std::string(step) + "\n");
            volume_message told;
            EXPECT_EQ(receive_volume(channel_, family_id_, 300000, &told), 0) << told.level;
            EXPECT_EQ(sysfs_number(volume_), level);
            const volume_message now = ask_driver();
            EXPECT_EQ(now.sequence, set.sequence);
            EXPECT_EQ(now.source, uint32_t(BEEPER_SOURCE_EVENT));
        }
        for (const int32_t next : {1, 0, 1}) {
            ASSERT_EQ(write_volume_events({next}), 0);
            volume_message told;
            ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1) << next;
            EXPECT_EQ(told.level, next);
            EXPECT_EQ(told.source, uint32_t(BEEPER_SOURCE_EVENT));
        }
    }
}

// get_error makes GET answer that errno, changed at run time and back; values
// beyond MAX_ERRNO are refused.
TEST_F(ModelDriver, GetAnswersTheErrorItIsGiven)
{
    const bytes get =
        message(uint16_t(family_id_), BEEPER_CMD_GET_VOLUME, {}, {}, NLM_F_REQUEST | NLM_F_ACK);
    const struct {
        const char *value;
        int answer;
    } cases[] = {{"19", ENODEV}, {"4095", 4095}, {"5", EIO}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(set_param("get_error", c.value), ssize_t(std::strlen(c.value)));
        EXPECT_EQ(netlink_answer_error(NETLINK_GENERIC, get), c.answer);
    }
    EXPECT_EQ(set_param("get_error", "4096"), -EINVAL);
    EXPECT_EQ(set_param("get_error", "-1"), -EINVAL);
    EXPECT_EQ(first_line(param_path("get_error")), "5");
    ASSERT_EQ(set_param("get_error", "0"), 1);
    const uint32_t sequence = ask_driver().sequence;
    ASSERT_EQ(write_file_value(volume_.c_str(), "8", 1), 1);
    EXPECT_EQ(ask_driver().sequence, sequence + 1);
}

void note_signal(int) {}

// get_delay_ms makes GET sleep first, the answer unchanged; a signal that the
// requester takes cuts the sleep, and the request then gets no answer.
TEST_F(ModelDriver, GetSleepsInterruptiblyAsItIsTold)
{
    using clock = std::chrono::steady_clock;
    ASSERT_EQ(set_param("get_delay_ms", "400"), 3);
    const clock::time_point start = clock::now();
    const volume_message slow = ask_driver();
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(slow.sequence, ask_driver().sequence);

    ASSERT_EQ(set_param("get_delay_ms", "60001"), -EINVAL);
    ASSERT_EQ(set_param("get_delay_ms", "30000"), 5);
    struct sigaction action = {};
    action.sa_handler = note_signal; // no SA_RESTART, as a daemon's stop signal
    struct sigaction before = {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
    const itimerval soon = {{0, 0}, {0, 200000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &soon, nullptr), 0);
    const int sock = bound_netlink_socket();
    const bytes request =
        message(uint16_t(family_id_), BEEPER_CMD_GET_VOLUME, {}, {}, NLM_F_REQUEST | NLM_F_ACK);
    const clock::time_point sent = clock::now();
    EXPECT_EQ(send(sock, request.data(), request.size(), 0), ssize_t(request.size()));
    const auto slept = clock::now() - sent;
    sigaction(SIGALRM, &before, nullptr);
    EXPECT_LT(slept, std::chrono::seconds(10)) << "the signal did not cut the sleep";
    EXPECT_GE(slept, std::chrono::milliseconds(150));
    uint8_t answer[256];
    EXPECT_EQ(recv(sock, answer, sizeof answer, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(sock);
    ASSERT_EQ(set_param("get_delay_ms", "0"), 1);
}

// group_pad registers spare groups before "volume": loaded with another
// count, the family's "volume" has another id, and its messages go there.
TEST_F(ModelDriver, SpareGroupsMoveTheVolumeGroupAcrossAReload)
{
    ASSERT_EQ(genl_close_channel(channel_), 0);
    channel_ = -1;
    auto volume_group = [](const kernel_family &family) {
        for (const auto &group : family.groups) {
            if (group.first == BEEPER_GROUP_NAME) {
                return group.second;
            }
        }
        return 0u;
    };
    const uint32_t unpadded = volume_group(ask_controller(BEEPER_FAMILY_NAME));
    ASSERT_NE(unpadded, 0u);
    ASSERT_EQ(unload_module(BEEPER_MODEL_MODULE), 0);
    EXPECT_EQ(load_module(MODEL_MODULE_PATH, "group_pad=5"), EINVAL);
    ASSERT_EQ(load_module(MODEL_MODULE_PATH, "group_pad=2"), 0);
    ASSERT_NE(link_model_beeper(), "");
    const kernel_family padded = ask_controller(BEEPER_FAMILY_NAME);
    ASSERT_EQ(padded.groups.size(), 3u);
    EXPECT_EQ(padded.groups.back().first, BEEPER_GROUP_NAME);
    const uint32_t moved = volume_group(padded);
    EXPECT_NE(moved, unpadded);
    std::printf("group \"%s\": id %u, then %u with two spare groups before it\n", BEEPER_GROUP_NAME,
                unsigned(unpadded), unsigned(moved));

    family_id_ = padded.id;
    const int sock = bound_netlink_socket();
    ASSERT_EQ(setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &moved, sizeof moved), 0);
    ASSERT_EQ(write_volume_events({33}), 0);
    volume_message told;
    EXPECT_EQ(receive_volume(sock, family_id_, 2000000, &told), 1);
    EXPECT_EQ(told.level, 33);
    close(sock);
}

// Whether the input core shows the model's sound code as on (EVIOCGSND).
bool sound_code_on()
{
    const int device = open(BEEPER_DEVICE_LINK, O_RDONLY | O_CLOEXEC);
    uint8_t bits[(SND_MAX + 8) / 8] = {};
    const int got = device >= 0 ? ioctl(device, EVIOCGSND(sizeof bits), bits) : -1;
    EXPECT_GE(got, 1) << std::strerror(errno);
    if (device >= 0) {
        close(device);
    }
    return (bits[BEEPER_MODEL_VOLUME_CODE / 8] >> (BEEPER_MODEL_VOLUME_CODE % 8)) & 1;
}

// The sound state is the input core's: it shows what the last event asked
// for, whatever the driver made of it.
TEST_F(ModelDriver, SoundStateIsTheLastEventsAsTheCoreKeepsIt)
{
    for (const int32_t level : {0, 7, 0, 1, 0}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(write_volume_events({level}), 0);
        volume_message told;
        ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1);
        EXPECT_EQ(told.level, level);
        EXPECT_EQ(sound_code_on(), level != 0);
    }
}

// Whether the text of a sysfs file lists `word` among its words.
bool lists_word(const std::string &path, const std::string &word)
{
    const std::string text = " " + sysfs_text(path);
    return text.find(" " + word + " ") != std::string::npos ||
           text.find(" " + word + "\n") != std::string::npos ||
           text.find(" [" + word + "]") != std::string::npos;
}

// System sleep makes the input core replay the sound state to the driver:
// "off" at suspend and power-off, "on" at resume and at restore (after a
// hibernation image, or its test), nothing at freeze. pm_test=devices ends
// each transition once the devices are suspended, and resumes them: no
// change, no message, whatever the level.
TEST_F(ModelDriver, PowerTransitionsAreNoChanges)
{
    ASSERT_TRUE(lists_word("/sys/power/pm_test", "devices")) << sysfs_text("/sys/power/pm_test");
    ASSERT_TRUE(lists_word("/sys/power/state", "freeze")) << sysfs_text("/sys/power/state");
    ASSERT_TRUE(lists_word("/sys/power/state", "disk")) << sysfs_text("/sys/power/state");
    // A second at the test point instead of five where the kernel lets us.
    const std::string delay_path = "/sys/module/suspend/parameters/pm_test_delay";
    const std::string delay = first_line(delay_path);
    if (!delay.empty()) {
        ASSERT_EQ(write_file_value(delay_path.c_str(), "1", 1), 1);
    }
    ASSERT_EQ(write_file_value("/sys/power/pm_test", "devices", 7), 7);

    std::printf("transition        level     GET's sequence   messages\n");
    for (const char *state : {"freeze", "disk"}) {
        for (const int32_t level : {42, 1, 0}) {
            SCOPED_TRACE(std::string(state) + " at " + std::to_string(level));
            ASSERT_EQ(write_volume_events({level}), 0);
            volume_message set;
            ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &set), 1);
            const volume_message before = ask_driver();

            EXPECT_EQ(write_file_value("/sys/power/state", state, std::strlen(state)),
                      ssize_t(std::strlen(state)));
            int messages = 0;
            volume_message told;
            while (receive_volume(channel_, family_id_, 500000, &told) == 1) {
                ++messages;
            }
            const volume_message after = ask_driver();
            std::printf("%-6s at %-3d   %3d -> %-3d   %5u -> %-5u   %d\n", state, int(level),
                        int(before.level), int(after.level), unsigned(before.sequence),
                        unsigned(after.sequence), messages);
            EXPECT_EQ(after.level, level);
            EXPECT_EQ(sysfs_number(volume_), level);
            EXPECT_EQ(after.sequence, before.sequence);
            EXPECT_EQ(messages, 0);
        }
    }
    EXPECT_EQ(write_file_value("/sys/power/pm_test", "none", 4), 4);
    if (!delay.empty()) {
        EXPECT_EQ(write_file_value(delay_path.c_str(), delay.data(), delay.size()),
                  ssize_t(delay.size()));
    }
    // Events after it are changes, 1 too.
    ASSERT_EQ(write_volume_events({1}), 0);
    volume_message told;
    ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1);
    EXPECT_EQ(told.level, 1);
}

// The kernel log from the line that holds `marker` on.
std::vector<std::string> kernel_log_since(const std::string &marker)
{
    static char text[1 << 17];
    const int got = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, text, sizeof text);
    std::vector<std::string> lines;
    bool seen = false;
    const char *at = text;
    const char *end = text + (got > 0 ? got : 0);
    while (at < end) {
        const char *eol = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)));
        const std::string line(at, eol != nullptr ? eol : end);
        seen = seen || line.find(marker) != std::string::npos;
        if (seen) {
            lines.push_back(line);
        }
        at = eol != nullptr ? eol + 1 : end;
    }
    return lines;
}

// Writes `marker` to the kernel log, so that what follows it can be found.
void mark_kernel_log(const std::string &marker)
{
    const int kmsg = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(kmsg, 0);
    EXPECT_EQ(write(kmsg, marker.data(), marker.size()), ssize_t(marker.size()));
    close(kmsg);
}

// Whether some line of `lines` holds `text`.
bool holds_line_with(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Changes held in the queue (hold_messages) fill it; those beyond it are
// dropped, counted, and logged once the work runs again; the queued ones
// all go out when the hold is released.
TEST_F(ModelDriver, DropsForAFullQueueAreCountedAndLogged)
{
    constexpr uint32_t beyond = 40;
    // A fresh device: no earlier drop report holds the log's rate limit.
    reload_model("");
    const int roomy = 4 << 20;
    ASSERT_EQ(setsockopt(channel_, SOL_SOCKET, SO_RCVBUFFORCE, &roomy, sizeof roomy), 0);
    const uint32_t first = ask_driver().sequence + 1;
    const long dropped_before = sysfs_number(BEEPER_MODEL_DROPPED_PATH);
    mark_kernel_log("board: the queue is held");
    ASSERT_EQ(set_param("hold_messages", "1"), 1);
    std::vector<int32_t> levels(BEEPER_MODEL_QUEUE_LEN + beyond);
    for (size_t i = 0; i < levels.size(); ++i) {
        levels[i] = int32_t(3000 + i);
    }
    ASSERT_EQ(write_volume_events(levels), 0);
    volume_message told;
    EXPECT_EQ(receive_volume(channel_, family_id_, 300000, &told), 0) << "held, yet sent";
    EXPECT_EQ(sysfs_number(BEEPER_MODEL_DROPPED_PATH) - dropped_before, long(beyond));
    ASSERT_EQ(set_param("hold_messages", "0"), 1);
    for (uint32_t i = 0; i < BEEPER_MODEL_QUEUE_LEN; ++i) {
        ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1) << i;
        ASSERT_EQ(told.sequence, first + i);
    }
    EXPECT_TRUE(channel_empty());
    EXPECT_TRUE(holds_line_with(kernel_log_since("board: the queue is held"),
                                std::to_string(beyond) + " changes dropped: " +
                                    std::to_string(BEEPER_MODEL_QUEUE_LEN) + " were waiting"));
}

// The model fakes the allocation failure (fail_messages): a real one cannot
// be had on the board. Each such message is dropped, counted and logged,
// and the changes after it are sent.
TEST_F(ModelDriver, FakedAllocationFailuresAreCountedAsDropped)
{
    const uint32_t first = ask_driver().sequence + 1;
    const long dropped_before = sysfs_number(BEEPER_MODEL_DROPPED_PATH);
    mark_kernel_log("board: messages fail");
    ASSERT_EQ(set_param("fail_messages", "2"), 1);
    for (const char *level : {"61", "62", "63"}) {
        ASSERT_EQ(write_file_value(volume_.c_str(), level, 2), 2);
    }
    volume_message told;
    ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1);
    EXPECT_EQ(told.sequence, first + 2);
    EXPECT_EQ(told.level, 63);
    EXPECT_EQ(sysfs_number(BEEPER_MODEL_DROPPED_PATH) - dropped_before, 2);
    EXPECT_EQ(first_line(param_path("fail_messages")), "0");
    const std::vector<std::string> log = kernel_log_since("board: messages fail");
    EXPECT_TRUE(holds_line_with(log, "message " + std::to_string(first) + " dropped: -ENOMEM"));
}

// Unloading publishes what is still queued: held changes all arrive, in
// order, before the family goes.
TEST_F(ModelDriver, UnloadingSendsTheChangesStillQueued)
{
    const uint32_t first = ask_driver().sequence + 1;
    ASSERT_EQ(set_param("hold_messages", "1"), 1);
    ASSERT_EQ(write_volume_events({71, 72, 73}), 0);
    ASSERT_EQ(write_file_value(volume_.c_str(), "74", 2), 2);
    volume_message told;
    EXPECT_EQ(receive_volume(channel_, family_id_, 300000, &told), 0) << "held, yet sent";
    ASSERT_EQ(unload_module(BEEPER_MODEL_MODULE), 0);
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1) << i;
        EXPECT_EQ(told.sequence, first + i);
        EXPECT_EQ(told.level, int32_t(71 + i));
    }
}

TEST_F(ModelDriver, UnloadingWithAChannelOpenEndsCleanly)
{
    ASSERT_EQ(unload_module(BEEPER_MODEL_MODULE), 0);
    EXPECT_EQ(model_input_dir(), "");
    // The controller's notices of the family's end may arrive: refused, then a time-out.
    for (int i = 0; i < 4; ++i) {
        volume_message told;
        errno = 0;
        const int got = receive_volume(channel_, family_id_, 200000, &told);
        EXPECT_TRUE(got == 0 || (got < 0 && errno != 0)) << got;
    }
    // The device is gone with the module: the command cannot reach it.
    const process_result run = run_command({"16"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, START);
    EXPECT_EQ(run.err, "Could not access beeper device\n: No such file or directory\n");

    EXPECT_EQ(ask_controller(BEEPER_FAMILY_NAME).reply_size, 0u);
    expect_open_fails_at_resolution();
}

// A dozen operations make the controller's reply outgrow the 276-byte record;
// the channel opens all the same, to the family and group the kernel reports,
// and carries the driver's messages.
TEST_F(ModelDriver, FamilyWithADozenOperationsOpensAChannel)
{
    ASSERT_EQ(genl_close_channel(channel_), 0);
    channel_ = -1;
    ASSERT_EQ(unload_module(BEEPER_MODEL_MODULE), 0);
    ASSERT_EQ(load_module(MODEL_MODULE_PATH, "many_ops=1"), 0);
    ASSERT_NE(link_model_beeper(), "");
    const kernel_family kernel = ask_controller(BEEPER_FAMILY_NAME);
    EXPECT_GT(kernel.reply_size, sizeof(genl_msg));
    EXPECT_EQ(kernel.group_name, BEEPER_GROUP_NAME);
    std::printf("the controller's reply for %s with %d operations: %u bytes\n", BEEPER_FAMILY_NAME,
                BEEPER_MANY_OPS, unsigned(kernel.reply_size));

    testing::internal::CaptureStdout();
    channel_ = genl_open_channel(BEEPER_FAMILY_NAME, &family_id_, group_name_, &group_id_);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_GE(channel_, 0);
    EXPECT_EQ(family_id_, kernel.id);
    EXPECT_EQ(group_id_, kernel.group_id);
    EXPECT_STREQ(group_name_, BEEPER_GROUP_NAME);

    const uint32_t before = ask_driver().sequence;
    EXPECT_EQ(run_command({"21"}).exit_status, 0);
    volume_message told;
    ASSERT_EQ(receive_volume(channel_, family_id_, 2000000, &told), 1);
    EXPECT_EQ(told.level, 21);
    EXPECT_EQ(told.sequence, before + 1);
}

// The tests that need a board of two CPUs (run-board.sh --cpus 2).
class ModelDriverOnTwoCpus : public ModelDriver {};

// The input core changes `inhibited` outside its event lock, so an event
// written on one CPU can reach the driver between an inhibit's or an
// uninhibit's replay and the change of `inhibited` on the other. Two
// writers of levels other than 0 and 1 run while `inhibited` toggles: every
// message is one of theirs, never a replay's 0 or 1.
TEST_F(ModelDriverOnTwoCpus, InhibitRacingWritersPublishesNoReplay)
{
    ASSERT_GE(sysconf(_SC_NPROCESSORS_ONLN), 2) << "a board of one CPU: boot it with --cpus 2";
    constexpr int cycles = 1000;
    const int roomy = 8 << 20;
    ASSERT_EQ(setsockopt(channel_, SOL_SOCKET, SO_RCVBUFFORCE, &roomy, sizeof roomy), 0);
    const std::string inhibited = model_input_dir() + "/inhibited";
    const uint32_t first = ask_driver().sequence + 1;
    const long dropped_before = sysfs_number(BEEPER_MODEL_DROPPED_PATH);

    std::atomic<bool> toggling{true};
    std::atomic<long> written{0};
    auto writer = [&](int32_t base) {
        const int device = open(BEEPER_DEVICE_LINK, O_WRONLY | O_CLOEXEC);
        input_event event = {};
        event.type = EV_SND;
        event.code = BEEPER_MODEL_VOLUME_CODE;
        for (int32_t i = 0; device >= 0 && toggling.load(); ++i) {
            event.value = base + 2 * (i % 1000);
            if (write(device, &event, sizeof event) == ssize_t(sizeof event)) {
                ++written;
            }
        }
        if (device >= 0) {
            close(device);
        }
    };
    std::atomic<int> toggled{0};
    auto toggler = [&] {
        for (int i = 0; i < cycles && toggling.load(); ++i) {
            if (write_file_value(inhibited.c_str(), "1", 1) != 1 ||
                write_file_value(inhibited.c_str(), "0", 1) != 1) {
                break;
            }
            ++toggled;
        }
        toggling = false;
    };
    std::thread writers[] = {std::thread(writer, 2), std::thread(writer, 3)};
    std::thread toggles(toggler);
    // However the test ends, the threads end first, the device uninhibited.
    auto stop = [&] {
        toggling = false;
        for (std::thread *thread : {&toggles, &writers[0], &writers[1]}) {
            if (thread->joinable()) {
                thread->join();
            }
        }
        write_file_value(inhibited.c_str(), "0", 1);
    };
    struct stopper {
        decltype(stop) &run;
        ~stopper() { run(); }
    } stopped_at_exit{stop};

    uint32_t received = 0, replays = 0, overruns = 0;
    bool tail_sent = false;
    for (;;) {
        errno = 0;
        volume_message told;
        const int got = receive_volume(channel_, family_id_, 500000, &told);
        if (got == 0 && errno == ENOBUFS) {
            ++overruns;
            continue;
        }
        if (got != 1) {
            if (!toggling.load() && !tail_sent) {
                stop();
                // The change after the race, by its number, accounts for the rest.
                ASSERT_EQ(write_file_value(volume_.c_str(), "-9", 2), 2);
                tail_sent = true;
                continue;
            }
            ASSERT_FALSE(tail_sent) << "the change after the race never arrived";
            continue;
        }
        if (told.source == BEEPER_SOURCE_SYSFS) {
            EXPECT_EQ(told.level, -9);
            const long dropped = sysfs_number(BEEPER_MODEL_DROPPED_PATH) - dropped_before;
            std::printf("%d inhibit cycles, %ld events written: %u messages, %u with level 0 or "
                        "1, %u overruns, %ld dropped\n",
                        toggled.load(), written.load(), received, replays, overruns, dropped);
            if (overruns == 0) {
                EXPECT_EQ(received + uint32_t(dropped), told.sequence - first);
            }
            break;
        }
        ++received;
        EXPECT_EQ(told.source, uint32_t(BEEPER_SOURCE_EVENT));
        if (told.level == 0 || told.level == 1) {
            ++replays;
        }
    }
    EXPECT_EQ(toggled.load(), cycles);
    EXPECT_GT(received, 0u);
    EXPECT_EQ(replays, 0u) << "replays published as changes";
}

} // namespace
