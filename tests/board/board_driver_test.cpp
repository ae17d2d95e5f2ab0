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
#include <chrono>
#include <csignal>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "beeper_volume_texts.h"
#include "genl/genl.h"
#include "model_access.h"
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

    // True when nothing at all waits on the channel.
    bool channel_empty() const
    {
        uint8_t rest[512];
        return recv(channel_, rest, sizeof rest, MSG_DONTWAIT) == -1 && errno == EAGAIN;
    }

    // The driver's level by GET_VOLUME, asked on a socket of its own.
    volume_message ask_driver() const
    {
        const int sock = bound_netlink_socket();
        const bytes request =
            message(uint16_t(family_id_), BEEPER_CMD_GET_VOLUME, {}, {}, NLM_F_REQUEST);
        EXPECT_EQ(send(sock, request.data(), request.size(), 0), ssize_t(request.size()));
        volume_message reply;
        EXPECT_EQ(receive_volume(sock, family_id_, 2000000, &reply), 1);
        close(sock);
        return reply;
    }

    std::string volume_;
    int fds_before_ = -1;
    int channel_ = -1;
    int32_t family_id_ = -1;
    char group_name_[GENL_NAMSIZ] = "";
    uint32_t group_id_ = 0;
};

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
                                   concat({attr(BEEPER_ATTR_LEVEL, le32(42)),
                                           attr(BEEPER_ATTR_SOURCE, le32(BEEPER_SOURCE_EVENT)),
                                           attr(BEEPER_ATTR_SEQUENCE, le32(sequence))}));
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
    EXPECT_EQ(told.sequence, before + 1);
    EXPECT_EQ(sysfs_text(volume_), "-7\n");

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
// receive buffer is read: the sequence numbers show every message lost, and
// each run of them must follow its own ENOBUFS (the kernel reports an overrun
// once, then drops everything until the queue has been read empty), unless
// the driver counted it as dropped.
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
    uint32_t reported = 0; // overruns not yet matched to a run of lost messages
    bool tail_sent = false;
    for (;;) {
        errno = 0;
        volume_message told;
        const int got = receive_volume(channel_, family_id_, 500000, &told);
        if (got == 0 && errno == ENOBUFS) {
            ++overruns;
            ++reported;
            continue;
        }
        if (got != 1) {
            // Drained: one more change shows, by its number, what went missing.
            ASSERT_FALSE(tail_sent) << "the change after the burst never arrived";
            ASSERT_EQ(write_file_value(volume_.c_str(), "0", 1), 1);
            tail_sent = true;
            continue;
        }
        ASSERT_GE(told.sequence, next) << "out of order";
        if (told.sequence > next) {
            lost += told.sequence - next;
            if (reported == 0) {
                unreported += told.sequence - next;
            } else {
                --reported;
            }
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
// generic headers, then level (s32), source and sequence (u32), in order.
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
                                       concat({attr(BEEPER_ATTR_LEVEL, le32(uint32_t(c.level))),
                                               attr(BEEPER_ATTR_SOURCE, le32(BEEPER_SOURCE_SYSFS)),
                                               attr(BEEPER_ATTR_SEQUENCE, le32(sequence))}));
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

} // namespace
