// The library's dump reader: each datagram of a dump taken whole and walked
// to its NLMSG_DONE, on plain bytes and on real sockets.
#include "genl/internal/dump.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/netlink.h"
#include "toolkit/netlink_bytes.h"
#include "toolkit/test_case.h"

namespace {

// A dump's datagram as the controller builds them: family messages, then
// NLMSG_DONE (forged here: the kernel's own come as they come).
bytes family_message(size_t payload)
{
    return message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attr(CTRL_ATTR_FAMILY_ID, bytes(payload)));
}

// The bare 16-byte header of NLMSG_DONE, or the kernel's 20 bytes with its int.
bytes done_message(bool with_int)
{
    bytes done = message(NLMSG_DONE, 0, {}, with_int ? 20u : 16u);
    return with_int ? done : head(done, 16);
}

struct dump_walk {
    genl::dump_part part;
    int error;
    std::vector<size_t> visited; // each family message's length
};

dump_walk walk_dump(const bytes &datagram, size_t received, size_t stop_after = 0)
{
    struct visit_state {
        std::vector<size_t> lengths;
        size_t stop_after;
    } state{{}, stop_after};
    // The datagram in an aligned buffer, what lies past `received` kept.
    std::vector<uint32_t> words((datagram.size() + 3) / 4 + 1, 0);
    std::memcpy(words.data(), datagram.data(), datagram.size());
    int error = -1;
    const genl::dump_part part = genl::walk_dump_datagram(
        reinterpret_cast<const uint8_t *>(words.data()), received,
        [](const uint8_t *, size_t len, void *context) {
            auto *visits = static_cast<visit_state *>(context);
            visits->lengths.push_back(len);
            return visits->stop_after == 0 || visits->lengths.size() < visits->stop_after;
        },
        &state, &error);
    return {part, error, state.lengths};
}

// Each datagram is walked to its NLMSG_DONE (a bare header of 16 bytes is
// one), and never past the bytes that arrived: a final message without its
// padding ends the datagram, and what cannot hold a header is malformed
// rather than a reason to wait for more.
TEST(GenlDumpReading, EachDatagramToItsDoneAndNoFurther)
{
    using genl::dump_part;
    constexpr size_t all = SIZE_MAX;
    const bytes one = family_message(8); // 32 bytes
    // nlmsg_len 29: padded to 32 bytes in a dump, or ending its datagram unpadded.
    const bytes odd = message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attr(1, bytes(5)), 29);
    const bytes unpadded = head(odd, 29);
    const struct {
        const char *name;
        bytes datagram;
        size_t received; // `all`: the whole datagram
        dump_part part;
        std::vector<size_t> visited;
    } cases[] = {
        {"families, then a bare done",
         concat({one, one, done_message(false)}),
         all,
         dump_part::done,
         {32, 32}},
        {"families, then the kernel's done",
         concat({one, done_message(true)}),
         all,
         dump_part::done,
         {32}},
        {"a bare done alone", done_message(false), all, dump_part::done, {}},
        {"families only", concat({one, one}), all, dump_part::more, {32, 32}},
        // A done past the 29 bytes that arrived is not read.
        {"an unpadded last message",
         concat({unpadded, bytes(3), done_message(false)}),
         29,
         dump_part::more,
         {29}},
        {"a padded message, then done",
         concat({odd, done_message(false)}),
         all,
         dump_part::done,
         {29}},
        {"15 bytes left over",
         concat({one, head(done_message(false), 15)}),
         all,
         dump_part::malformed,
         {32}},
        {"a done cut to 15 bytes", head(done_message(false), 15), all, dump_part::malformed, {}},
        {"nlmsg_len past the datagram",
         message(GENL_ID_CTRL, 1, bytes(8), 40),
         all,
         dump_part::malformed,
         {}},
        {"nlmsg_len below a header",
         message(GENL_ID_CTRL, 1, bytes(8), 15),
         all,
         dump_part::malformed,
         {}},
        {"no bytes at all", bytes(4), 0, dump_part::malformed, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t received = c.received == all ? c.datagram.size() : c.received;
        const dump_walk walked = walk_dump(c.datagram, received);
        EXPECT_EQ(walked.part, c.part);
        EXPECT_EQ(walked.visited, c.visited);
    }
    // The controller's error ends it, with its number; a visitor may stop it.
    const dump_walk refused = walk_dump(concat({one, error_message(-EPERM, 1, 0)}), 68);
    EXPECT_EQ(refused.part, dump_part::refused);
    EXPECT_EQ(refused.error, EPERM);
    const bytes three = concat({one, one, one, done_message(false)});
    const dump_walk stopped = walk_dump(three, three.size(), 1);
    EXPECT_EQ(stopped.part, dump_part::stopped);
    EXPECT_EQ(stopped.visited.size(), 1u);
}

// A datagram of exactly the buffer's 32,768 bytes is taken whole and walked
// to its done; one byte more is taken, lost and said to be too large. Real
// sockets, the controller's datagrams forged by a second socket.
TEST(GenlDumpReading, ForgedDatagramsOfTheBufferSizeAndOneByteMore)
{
    datagram_sender controller;
    SKIP_UNLESS_ABLE(controller.cannot_send());
    const int sock = bound_netlink_socket();
    ASSERT_GE(sock, 0);
    // 7 messages of 4096 bytes, one of 4080, then a bare done: 32,768 bytes.
    bytes full;
    for (int i = 0; i < 7; ++i) {
        full = concat({full, family_message(4072)});
    }
    full = concat({full, family_message(4056), done_message(false)});
    ASSERT_EQ(full.size(), genl::DUMP_DATAGRAM_MAX);
    const bytes larger = concat({full, bytes(1)});

    alignas(nlmsghdr) static uint8_t buffer[genl::DUMP_DATAGRAM_MAX];
    ASSERT_EQ(controller.send_to(port_id_of(sock), full), 0);
    ASSERT_EQ(controller.send_to(port_id_of(sock), larger), 0);
    ASSERT_EQ(controller.send_to(port_id_of(sock), done_message(false)), 0);
    size_t whole = 0;
    const ssize_t taken = genl::receive_dump_datagram(sock, buffer, sizeof buffer, &whole);
    ASSERT_EQ(taken, static_cast<ssize_t>(full.size()));
    int error = -1;
    size_t families = 0;
    EXPECT_EQ(genl::walk_dump_datagram(
                  buffer, static_cast<size_t>(taken),
                  [](const uint8_t *, size_t, void *count) {
                      ++*static_cast<size_t *>(count);
                      return true;
                  },
                  &families, &error),
              genl::dump_part::done);
    EXPECT_EQ(families, 8u);
    EXPECT_EQ(genl::receive_dump_datagram(sock, buffer, sizeof buffer, &whole), -2);
    EXPECT_EQ(whole, larger.size());
    // The one after it is the next datagram: the large one did not linger.
    EXPECT_EQ(genl::receive_dump_datagram(sock, buffer, sizeof buffer, &whole), 16);
    close(sock);
}

} // namespace
