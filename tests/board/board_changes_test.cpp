// The model beeper driver's kept changes (GET_CHANGES, a dump) and the origin
// nest of its messages, on the emulated board only: the dump read on a socket
// of the test's own and decoded by the test, every message compared with the
// bytes the test expects.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "genl/channel.h"
#include "model_access.h"
#include "model_messages.h"
#include "toolkit/netlink_bytes.h"
#include "toolkit/netlink_socket.h"
#include "util/value_file.h"

namespace {

constexpr uint32_t DUMP_SEQ = 0x5eed;

// A receive buffer of one page: the kernel then makes each datagram of a
// dump at most this large, so that the whole history needs several.
constexpr size_t PAGE_ROOM = 4096;

// A dump as it arrived, read by the test itself.
struct dump_answer {
    std::vector<bytes> messages; // each message before NLMSG_DONE, whole
    int datagrams = 0;
    int error = 0;            // an NLMSG_ERROR's errno, or the NLMSG_DONE's
    bool done = false;        // NLMSG_DONE came
    bool interrupted = false; // a message or the NLMSG_DONE said NLM_F_DUMP_INTR
    int interrupted_at = -1;  // the first such message's index (messages.size() for the DONE)
};

// The errno in an NLMSG_ERROR or NLMSG_DONE payload.
int payload_error(const uint8_t *msg)
{
    int32_t error;
    std::memcpy(&error, msg + 16, sizeof error);
    return -error;
}

// What runs after each datagram of a dump was read, with the dump so far.
using between_datagrams = std::function<void(const dump_answer &)>;

// Reads a dump's datagrams from `sock` into `room` bytes each, up to its end.
dump_answer read_dump(int sock, size_t room, const between_datagrams &between = {})
{
    dump_answer answer;
    std::vector<uint8_t> buffer(room);
    const timeval wait = {5, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while (!answer.done && answer.error == 0) {
        const ssize_t n = recv(sock, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            answer.error = n < 0 ? errno : EPROTO;
            break;
        }
        ++answer.datagrams;
        for (size_t at = 0; at + 16 <= size_t(n);) {
            const uint32_t len = get_le32(buffer.data() + at);
            if (len < 16 || at + len > size_t(n)) {
                answer.error = EPROTO;
                break;
            }
            const uint8_t *msg = buffer.data() + at;
            const uint16_t type = get_le16(msg + 4);
            if ((get_le16(msg + 6) & NLM_F_DUMP_INTR) != 0 && !answer.interrupted) {
                answer.interrupted = true;
                answer.interrupted_at = int(answer.messages.size());
            }
            if (type == NLMSG_DONE || type == NLMSG_ERROR) {
                answer.done = type == NLMSG_DONE;
                answer.error = len >= 20 ? payload_error(msg) : EPROTO;
                break;
            }
            answer.messages.emplace_back(msg, msg + len);
            at += (len + 3u) & ~3u;
        }
        if (between) {
            between(answer);
        }
    }
    return answer;
}

// The model loaded as it normally is, linked at /dev/input/beeper0, with its
// family's id as the controller gives it.
class ModelHistory : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string params = BEEPER_MODEL_PARAMS_DIR;
        if (first_line(params + "/many_ops") != "N" || first_line(params + "/group_pad") != "0") {
            ASSERT_NO_FATAL_FAILURE(reload());
        }
        ASSERT_EQ(write_file_value((params + "/hold_messages").c_str(), "0", 1), 1);
        ASSERT_EQ(write_file_value((params + "/fail_messages").c_str(), "0", 1), 1);
        ASSERT_EQ(write_file_value((params + "/get_error").c_str(), "0", 1), 1);
        ASSERT_NE(link_model_beeper(), "");
        ASSERT_NO_FATAL_FAILURE(find_family());
    }

    // A fresh module: nothing kept.
    void reload()
    {
        unload_module(BEEPER_MODEL_MODULE);
        ASSERT_EQ(load_module(MODEL_MODULE_PATH, ""), 0);
        ASSERT_NE(link_model_beeper(), "");
        ASSERT_NO_FATAL_FAILURE(find_family());
    }

    void find_family()
    {
        const bytes reply = controller_reply_for(BEEPER_FAMILY_NAME);
        ASSERT_GE(reply.size(), 20u);
        family_id_ = decode_family(reply.data(), uint32_t(reply.size())).id;
        ASSERT_GT(family_id_, 0);
    }

    // Sets the level by the sysfs file: the change's sequence number.
    uint32_t change_to(int32_t level)
    {
        const std::string text = std::to_string(level);
        EXPECT_EQ(write_file_value(BEEPER_MODEL_VOLUME_PATH, text.data(), text.size()),
                  ssize_t(text.size()));
        return current().sequence;
    }

    // The driver's GET_VOLUME answer on a socket of its own, decoded by the test.
    volume_message current() const { return ask_volume(family_id_); }

    // A socket that has asked for a dump of GET_CHANGES with `attrs` and
    // `flags` (NLM_F_DUMP among them, or not); -1 when it could not.
    int ask_changes(const bytes &attrs = {}, uint16_t flags = NLM_F_REQUEST | NLM_F_DUMP,
                    uint8_t reserved = 0) const
    {
        bytes request =
            message(uint16_t(family_id_), BEEPER_CMD_GET_CHANGES, attrs, {}, flags, DUMP_SEQ);
        request[18] = reserved;
        const int sock = bound_netlink_socket();
        if (sock >= 0 && send(sock, request.data(), request.size(), 0) != ssize_t(request.size())) {
            close(sock);
            return -1;
        }
        return sock;
    }

    // A whole dump of the kept changes, read `room` bytes a datagram.
    dump_answer dump(size_t room = PAGE_ROOM, const between_datagrams &between = {}) const
    {
        const int sock = ask_changes();
        EXPECT_GE(sock, 0);
        dump_answer answer = read_dump(sock, room, between);
        close(sock);
        return answer;
    }

    // Checks that `got` is the changes made by this process's writes of the
    // levels `first_level` on, numbered from `first`, each in the multicast's form.
    void expect_changes(const dump_answer &got, uint32_t first, int32_t first_level,
                        size_t count) const
    {
        ASSERT_TRUE(got.done) << "error " << got.error;
        EXPECT_EQ(got.error, 0);
        ASSERT_EQ(got.messages.size(), count);
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const bytes &msg = got.messages[i];
            ASSERT_GE(msg.size(), 20u);
            EXPECT_EQ(get_le16(msg.data() + 4), uint16_t(family_id_));
            EXPECT_EQ(get_le16(msg.data() + 6) & ~NLM_F_DUMP_INTR, NLM_F_MULTI);
            EXPECT_EQ(get_le32(msg.data() + 8), DUMP_SEQ);
            EXPECT_EQ(msg[16], BEEPER_CMD_VOLUME);
            const uint32_t sequence = first + uint32_t(i);
            EXPECT_EQ(bytes(msg.begin() + 20, msg.end()),
                      volume_attrs(first_level + int32_t(i), BEEPER_SOURCE_SYSFS, sequence,
                                   own_command_name()))
                << "sequence " << sequence;
        }
    }

    int32_t family_id_ = -1;
};

// A fresh module keeps nothing; then the dump holds every change made, up
// to the last BEEPER_MODEL_HISTORY_LEN, oldest first, each a message of the
// multicast's form, over as many datagrams as they need.
TEST_F(ModelHistory, DumpGivesTheLastChangesKeptOldestFirst)
{
    ASSERT_NO_FATAL_FAILURE(reload());
    const dump_answer none = dump();
    EXPECT_TRUE(none.done);
    EXPECT_EQ(none.error, 0);
    EXPECT_TRUE(none.messages.empty());
    const volume_message before = current();
    EXPECT_EQ(before.sequence, 0u);
    EXPECT_EQ(before.kind, uint32_t(BEEPER_SOURCE_NONE));
    EXPECT_EQ(before.detail, "");

    const uint32_t first = change_to(100);
    for (int32_t level = 101; level < 105; ++level) {
        change_to(level);
    }
    ASSERT_NO_FATAL_FAILURE(expect_changes(dump(), first, 100, 5));

    // Past the history's length: the oldest fall out.
    constexpr uint32_t extra = 7;
    for (uint32_t i = 5; i < BEEPER_MODEL_HISTORY_LEN + extra; ++i) {
        change_to(100 + int32_t(i));
    }
    const dump_answer all = dump();
    ASSERT_NO_FATAL_FAILURE(
        expect_changes(all, first + extra, 100 + int32_t(extra), BEEPER_MODEL_HISTORY_LEN));
    EXPECT_GE(all.datagrams, 3) << "the history fits fewer datagrams than expected";
    EXPECT_FALSE(all.interrupted);
    std::printf("%u changes kept: %zu messages, %d datagrams of at most %zu bytes with the "
                "NLMSG_DONE\n",
                unsigned(BEEPER_MODEL_HISTORY_LEN), all.messages.size(), all.datagrams, PAGE_ROOM);
}

// A change made while a dump is read moves the history: a later message
// (or the NLMSG_DONE) says NLM_F_DUMP_INTR, and the dump still ends where
// it began, in order, with no change twice.
TEST_F(ModelHistory, ChangesDuringADumpMarkItInterrupted)
{
    for (uint32_t i = 0; i < BEEPER_MODEL_HISTORY_LEN; ++i) {
        change_to(int32_t(i));
    }
    const uint32_t last = current().sequence;
    size_t before_change = 0;
    const dump_answer got = dump(PAGE_ROOM, [&](const dump_answer &so_far) {
        if (so_far.datagrams == 1) {
            before_change = so_far.messages.size();
            change_to(-1);
        }
    });
    ASSERT_TRUE(got.done) << "error " << got.error;
    EXPECT_EQ(got.error, 0);
    ASSERT_GT(got.datagrams, 2);
    EXPECT_TRUE(got.interrupted);
    EXPECT_GE(got.interrupted_at, int(before_change)) << "a message made before the change marked";
    ASSERT_EQ(got.messages.size(), size_t(BEEPER_MODEL_HISTORY_LEN));
    uint32_t sequence = last - BEEPER_MODEL_HISTORY_LEN;
    for (const bytes &msg : got.messages) {
        ASSERT_GE(msg.size(), 44u);
        EXPECT_EQ(get_le32(msg.data() + 40), ++sequence) << "out of order or twice";
    }
    EXPECT_EQ(sequence, last) << "the dump went past the change it began with";
}

// GET_CHANGES is checked as GET_VOLUME is: no attribute, no reserved bit,
// and it is a dump only.
TEST_F(ModelHistory, ChangesRequestsAreChecked)
{
    const struct {
        const char *what;
        bytes attrs;
        uint16_t flags;
        uint8_t reserved;
        int error;
    } cases[] = {
        {"an attribute", attr(BEEPER_ATTR_LEVEL, le32(1)), NLM_F_REQUEST | NLM_F_DUMP, 0, EINVAL},
        {"a nest", attr(BEEPER_ATTR_ORIGIN | NLA_F_NESTED, attr(BEEPER_ORIGIN_KIND, le32(1))),
         NLM_F_REQUEST | NLM_F_DUMP, 0, EINVAL},
        {"a reserved bit", {}, NLM_F_REQUEST | NLM_F_DUMP, 1, EINVAL},
        {"no NLM_F_DUMP", {}, NLM_F_REQUEST | NLM_F_ACK, 0, EOPNOTSUPP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int sock = ask_changes(c.attrs, c.flags, c.reserved);
        ASSERT_GE(sock, 0);
        const dump_answer got = read_dump(sock, PAGE_ROOM);
        close(sock);
        EXPECT_FALSE(got.done);
        EXPECT_EQ(got.error, c.error);
        EXPECT_TRUE(got.messages.empty());
    }
}

// Changes that the driver dropped (made while its queue was full) were never
// published, yet they are kept: a dump gives them.
TEST_F(ModelHistory, DumpKeepsChangesThatWereNeverPublished)
{
    const std::string hold = std::string(BEEPER_MODEL_PARAMS_DIR) + "/hold_messages";
    const long dropped_before = std::stol(first_line(BEEPER_MODEL_DROPPED_PATH));
    const uint32_t first = current().sequence + 1;
    ASSERT_EQ(write_file_value(hold.c_str(), "1", 1), 1);
    constexpr uint32_t beyond = 10;
    for (uint32_t i = 0; i < BEEPER_MODEL_QUEUE_LEN + beyond; ++i) {
        change_to(int32_t(i));
    }
    EXPECT_EQ(std::stol(first_line(BEEPER_MODEL_DROPPED_PATH)) - dropped_before, long(beyond));
    const uint32_t kept_from = first + BEEPER_MODEL_QUEUE_LEN + beyond - BEEPER_MODEL_HISTORY_LEN;
    ASSERT_NO_FATAL_FAILURE(
        expect_changes(dump(), kept_from, int32_t(kept_from - first), BEEPER_MODEL_HISTORY_LEN));
    ASSERT_EQ(write_file_value(hold.c_str(), "0", 1), 1);
}

// The attributes of an area as the library's cursor walks it: type and
// flags of each, in order; {0, 0} last after a malformed one.
std::vector<std::pair<uint16_t, uint16_t>> walk(const genl_attr &area)
{
    std::vector<std::pair<uint16_t, uint16_t>> seen;
    genl_attr_cursor cursor;
    genl_attr_cursor_init(&cursor, &area);
    genl_attr_entry entry = GENL_ATTR_ENTRY_INIT;
    int got;
    while ((got = genl_attr_next(&cursor, &entry)) == 1) {
        seen.emplace_back(entry.type, entry.flags);
    }
    if (got < 0) {
        seen.emplace_back(0, 0);
    }
    return seen;
}

// The library's channel takes a change; its origin nest is read by type
// (genl_attr_nested), and the cursor walks the message's attributes in
// order, the nest marked as one, then the nest's own.
TEST_F(ModelHistory, ChannelReadsTheOriginNestByType)
{
    genl_channel channel = GENL_CHANNEL_INIT;
    ASSERT_EQ(genl_channel_open(&channel, BEEPER_FAMILY_NAME, BEEPER_GROUP_NAME, nullptr), 0)
        << std::strerror(errno);
    const uint32_t sequence = change_to(-12);
    alignas(4) uint8_t buf[512];
    genl_attr attrs[BEEPER_ATTR_MAX + 1];
    genl_event event;
    ASSERT_EQ(genl_channel_receive(&channel, 2000000, buf, sizeof buf, attrs, BEEPER_ATTR_MAX + 1,
                                   &event),
              GENL_EVENT_MESSAGE);
    EXPECT_EQ(genl_channel_close(&channel), 0);
    uint32_t value = 0;
    ASSERT_EQ(genl_attr_u32(&attrs[BEEPER_ATTR_SEQUENCE], &value), 0);
    EXPECT_EQ(value, sequence);

    genl_attr origin[BEEPER_ORIGIN_MAX + 1];
    ASSERT_EQ(genl_attr_nested(&attrs[BEEPER_ATTR_ORIGIN], origin, BEEPER_ORIGIN_MAX + 1), 0);
    ASSERT_EQ(genl_attr_u32(&origin[BEEPER_ORIGIN_KIND], &value), 0);
    EXPECT_EQ(value, uint32_t(BEEPER_SOURCE_SYSFS));
    const char *detail = genl_attr_string(&origin[BEEPER_ORIGIN_DETAIL]);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(std::string(detail), own_command_name());

    genl_attr area;
    ASSERT_EQ(genl_message_attrs(buf, event.length, &area), 0);
    const std::vector<std::pair<uint16_t, uint16_t>> flat = {{BEEPER_ATTR_LEVEL, 0},
                                                             {BEEPER_ATTR_SOURCE, 0},
                                                             {BEEPER_ATTR_SEQUENCE, 0},
                                                             {BEEPER_ATTR_ORIGIN, NLA_F_NESTED}};
    EXPECT_EQ(walk(area), flat);
    const std::vector<std::pair<uint16_t, uint16_t>> nest = {{BEEPER_ORIGIN_KIND, 0},
                                                             {BEEPER_ORIGIN_DETAIL, 0}};
    EXPECT_EQ(walk(attrs[BEEPER_ATTR_ORIGIN]), nest);
}

// What the library's dump of the model's history gave, each message read
// by type, the origin through the nest reader.
struct library_dump {
    int end = -2;  // genl_dump_next's last result: 0 at NLMSG_DONE
    int error = 0; // dump.error after -1
    bool interrupted = false;
    size_t bytes = 0; // of every message taken
    std::vector<uint32_t> sequences;
    std::vector<int32_t> levels;
    bool origins_right = true; // every nest read, of kind sysfs and this program's name
};

// Dumps GET_CHANGES through a channel opened without a group, into a buffer
// of GENL_REPLY_MAX bytes: the channel's open read the controller's reply
// with that much room, so the kernel makes the dump's datagrams up to that
// size (a page would not do). `after_first` runs once the first message was
// taken.
library_dump dump_by_library(const std::function<void()> &after_first = {})
{
    library_dump got;
    genl_channel channel = GENL_CHANNEL_INIT;
    if (genl_channel_open_family(&channel, BEEPER_FAMILY_NAME, nullptr) != 0) {
        ADD_FAILURE() << "genl_channel_open_family: " << std::strerror(errno);
        return got;
    }
    alignas(4) static uint8_t buf[GENL_REPLY_MAX];
    genl_dump dump;
    if (genl_dump_begin(&dump, &channel, BEEPER_CMD_GET_CHANGES, nullptr, buf, sizeof buf) != 0) {
        ADD_FAILURE() << "genl_dump_begin: " << std::strerror(errno);
        genl_channel_close(&channel);
        return got;
    }
    const std::string writer = own_command_name();
    genl_attr attrs[BEEPER_ATTR_MAX + 1];
    genl_event event;
    while ((got.end = genl_dump_next(&dump, 2000000, attrs, BEEPER_ATTR_MAX + 1, &event)) == 1) {
        uint32_t sequence = 0, kind = 0;
        int32_t level = 0;
        genl_attr origin[BEEPER_ORIGIN_MAX + 1];
        const bool read =
            event.command == BEEPER_CMD_VOLUME &&
            genl_attr_u32(&attrs[BEEPER_ATTR_SEQUENCE], &sequence) == 0 &&
            genl_attr_s32(&attrs[BEEPER_ATTR_LEVEL], &level) == 0 &&
            genl_attr_nested(&attrs[BEEPER_ATTR_ORIGIN], origin, BEEPER_ORIGIN_MAX + 1) == 0 &&
            genl_attr_u32(&origin[BEEPER_ORIGIN_KIND], &kind) == 0;
        const char *detail = genl_attr_string(&origin[BEEPER_ORIGIN_DETAIL]);
        got.origins_right = got.origins_right && read && kind == BEEPER_SOURCE_SYSFS &&
                            detail != nullptr && writer == detail;
        got.sequences.push_back(sequence);
        got.levels.push_back(level);
        got.bytes += dump.message_len;
        if (got.sequences.size() == 1 && after_first) {
            after_first();
        }
    }
    got.error = got.end < 0 ? dump.error : 0;
    got.interrupted = dump.interrupted != 0;
    EXPECT_EQ(genl_channel_close(&channel), 0);
    return got;
}

// The library's dump takes the whole history in order, over several
// datagrams, every message decoded by type with its nest.
TEST_F(ModelHistory, LibraryDumpTakesTheHistoryInOrder)
{
    const uint32_t first = current().sequence + 1;
    for (uint32_t i = 0; i < BEEPER_MODEL_HISTORY_LEN + 5; ++i) {
        change_to(200 + int32_t(i));
    }
    const library_dump got = dump_by_library();
    EXPECT_EQ(got.end, 0) << std::strerror(got.error);
    EXPECT_FALSE(got.interrupted);
    EXPECT_TRUE(got.origins_right);
    ASSERT_EQ(got.sequences.size(), size_t(BEEPER_MODEL_HISTORY_LEN));
    for (size_t i = 0; i < got.sequences.size(); ++i) {
        ASSERT_EQ(got.sequences[i], first + 5 + i) << i;
        ASSERT_EQ(got.levels[i], 205 + int32_t(i)) << i;
    }
    EXPECT_GT(got.bytes, size_t(GENL_REPLY_MAX)) << "the history fit one datagram: none resumed";
}

// A change made while the library reads the dump: it says so after the
// loop, and the dump still ends with the change it began with, in order.
TEST_F(ModelHistory, LibraryDumpSaysItWasInterrupted)
{
    for (uint32_t i = 0; i < BEEPER_MODEL_HISTORY_LEN; ++i) {
        change_to(int32_t(i));
    }
    const uint32_t last = current().sequence;
    const library_dump got = dump_by_library([&] { change_to(-1); });
    EXPECT_EQ(got.end, 0) << std::strerror(got.error);
    EXPECT_TRUE(got.interrupted);
    ASSERT_EQ(got.sequences.size(), size_t(BEEPER_MODEL_HISTORY_LEN));
    for (size_t i = 0; i < got.sequences.size(); ++i) {
        ASSERT_EQ(got.sequences[i], last - BEEPER_MODEL_HISTORY_LEN + 1 + i) << i;
    }
}

} // namespace
