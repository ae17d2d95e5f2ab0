// Load: sender threads push a seeded random mix of valid and malformed driver
// messages through real generic netlink sockets into genl_receive on several
// channels at once, each channel read by a thread of its own. The receiver
// makes the same stream from the same seed and holds every result against the
// independent decoder: an accepted message's payloads in its destinations
// (and nothing beyond them), a refused one leaving them untouched. A closing
// message after the stream shows that nothing was lost on the way; blocking
// sends give flow control, and any ENOBUFS fails the test.
//
// BEEPERKIT_LOAD_MESSAGES sets the total (default 1048576).
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "genl/genl.h"
#include "toolkit/netlink.h"
#include "toolkit/netlink_bytes.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"

namespace {

constexpr uint8_t CANARY = 0xC5;
constexpr size_t DEST_ROOM = 252;
constexpr uint32_t END_MARK = 0xE4D0E4D0;

// One channel's stream: its family, command and attribute count, and the
// datagrams made from its seed.
class message_stream {
public:
    message_stream(uint64_t seed, uint16_t family, uint8_t command, int attr_count)
        : random_(seed), family_(family), command_(command), attr_count_(attr_count)
    {
    }

    // The next datagram of the stream.
    bytes next()
    {
        const unsigned kind = pick(0, 19);
        switch (kind) {
        case 0:
            return message(static_cast<uint16_t>(family_ + pick(1, 3)), command_,
                           attrs(attr_count_));
        case 1:
            return message(family_, static_cast<uint8_t>(command_ + pick(1, 200)),
                           attrs(attr_count_));
        case 2:
            return message(family_, command_, attrs(attr_count_ + (pick(0, 1) ? 1 : -1)));
        case 3:
            return message(family_, command_, concat({attrs(attr_count_ - 1), bad_attr()}));
        case 4: { // claims more than was sent
            bytes m = message(family_, command_, attrs(attr_count_));
            return message(family_, command_, attrs(attr_count_),
                           static_cast<uint32_t>(m.size() + pick(1, 40)));
        }
        case 5: // cut short: fewer than 17 bytes, or below its own length
            return head(message(family_, command_, attrs(attr_count_)), pick(1, 16));
        case 6: { // longer than the record: cut by the receive
            bytes big = attr(1, bytes(pick(260, 400), 0x42));
            return message(family_, command_, big);
        }
        case 7: { // noise, now and then with the right header
            bytes noise(pick(1, 300));
            for (uint8_t &b : noise) {
                b = static_cast<uint8_t>(pick(0, 255));
            }
            return noise;
        }
        case 8: // a second message behind the first
            return concat({message(family_, command_, attrs(attr_count_)), attrs(2)});
        default:
            return valid();
        }
    }

    bytes valid()
    {
        bytes body = attrs(attr_count_);
        // Now and then the last attribute's padding is not counted.
        const size_t unpadded = body.size() - last_padding_;
        const uint32_t len = static_cast<uint32_t>(20 + (pick(0, 3) == 0 ? unpadded : body.size()));
        return message(family_, command_, body, len, static_cast<uint16_t>(pick(0, 0xFFFF)),
                       static_cast<uint32_t>(pick(0, 1u << 30)));
    }

private:
    unsigned pick(unsigned low, unsigned high)
    {
        return std::uniform_int_distribution<unsigned>(low, high)(random_);
    }

    // `count` well-formed attributes with room for them in one record.
    bytes attrs(int count)
    {
        bytes out;
        out.reserve(256);
        last_padding_ = 0;
        if (count <= 0) {
            return out;
        }
        const unsigned room = 256 - 8 * static_cast<unsigned>(count);
        for (int i = 0; i < count; ++i) {
            const unsigned len = pick(0, room / static_cast<unsigned>(count));
            put_u16(out, static_cast<uint16_t>(4 + len));
            put_u16(out, static_cast<uint16_t>(pick(0, 0xFFFF)));
            uint64_t bits = 0;
            for (unsigned k = 0; k < len; ++k) {
                if (k % 8 == 0) {
                    bits = random_();
                }
                out.push_back(static_cast<uint8_t>(bits >> (8 * (k % 8))));
            }
            last_padding_ = (4 - len % 4) % 4;
            out.insert(out.end(), last_padding_, 0);
        }
        return out;
    }

    // An attribute whose length is below its header or past the message.
    bytes bad_attr()
    {
        bytes a = attr(1, le32(pick(0, 0xFFFF)));
        const uint16_t len =
            pick(0, 1) ? static_cast<uint16_t>(pick(0, 3)) : static_cast<uint16_t>(pick(9, 0xFFFF));
        a[0] = static_cast<uint8_t>(len);
        a[1] = static_cast<uint8_t>(len >> 8);
        return a;
    }

    std::mt19937_64 random_;
    uint16_t family_;
    uint8_t command_;
    int attr_count_;
    size_t last_padding_ = 0;
};

struct channel_result {
    uint64_t accepted = 0;
    uint64_t refused = 0;
    uint64_t mismatches = 0;
    uint64_t enobufs = 0;
    uint64_t send_failures = 0;
    bool end_mark_seen = false;
    std::string first_mismatch;
};

int receive_into(int sock, uint16_t family, uint8_t command, int count, uint8_t (*dests)[DEST_ROOM])
{
    constexpr int32_t WAIT_US = 2000000;
    switch (count) {
    case 1:
        return genl_receive(sock, family, command, WAIT_US, 1, dests[0]);
    case 2:
        return genl_receive(sock, family, command, WAIT_US, 2, dests[0], dests[1]);
    case 3:
        return genl_receive(sock, family, command, WAIT_US, 3, dests[0], dests[1], dests[2]);
    default:
        return genl_receive(sock, family, command, WAIT_US, 4, dests[0], dests[1], dests[2],
                            dests[3]);
    }
}

void receive_stream(int channel, uint64_t seed, uint16_t family, uint8_t command, int attr_count,
                    uint64_t count, channel_result *result)
{
    message_stream expected_stream(seed, family, command, attr_count);
    uint8_t dests[4][DEST_ROOM];
    for (uint64_t i = 0; i < count; ++i) {
        const bytes sent = expected_stream.next();
        const ssize_t received = static_cast<ssize_t>(std::min<size_t>(sent.size(), 276));
        const auto expected =
            driver_decoder::decode(sent.data(), received, family, command, attr_count);
        std::memset(dests, CANARY, sizeof dests);
        errno = 0;
        const int r = receive_into(channel, family, command, attr_count, dests);
        if (r == 0 && errno == ENOBUFS) {
            ++result->enobufs;
        }
        bool ok = (r == 1) == expected.has_value() && r >= 0;
        for (int j = 0; ok && j < attr_count; ++j) {
            const bytes payload = expected ? (*expected)[static_cast<size_t>(j)] : bytes{};
            ok = payload.empty() || std::memcmp(dests[j], payload.data(), payload.size()) == 0;
            for (size_t k = payload.size(); ok && k < DEST_ROOM; ++k) {
                ok = dests[j][k] == CANARY;
            }
        }
        r == 1 ? ++result->accepted : ++result->refused;
        if (!ok && result->mismatches++ == 0) {
            result->first_mismatch = "message " + std::to_string(i) + ": result " +
                                     std::to_string(r) + ", expected " +
                                     (expected ? "accepted" : "refused");
        }
    }
    // The closing message: the next one taken, or something was lost.
    uint8_t mark_dests[4][DEST_ROOM];
    std::memset(mark_dests, 0, sizeof mark_dests);
    uint32_t mark = 0;
    if (receive_into(channel, family, command, attr_count, mark_dests) == 1) {
        std::memcpy(&mark, mark_dests[0], sizeof mark);
    }
    result->end_mark_seen = mark == END_MARK;
}

bytes end_mark(uint16_t family, uint8_t command, int attr_count)
{
    bytes body = attr(1, le32(END_MARK));
    for (int j = 1; j < attr_count; ++j) {
        body = concat({body, attr(1, {})});
    }
    return message(family, command, body);
}

uint64_t total_messages()
{
    const char *set = std::getenv("BEEPERKIT_LOAD_MESSAGES");
    return set != nullptr ? std::strtoull(set, nullptr, 10) : 1u << 20;
}

TEST(GenlLoad, MillionMixedMessagesThroughSeveralChannels)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    constexpr int CHANNELS = 4;
    constexpr uint64_t SEED = 20261218;
    const uint64_t per_channel = total_messages() / CHANNELS;

    int channels[CHANNELS];
    std::unique_ptr<datagram_sender> senders[CHANNELS];
    std::string why_not_sending;
    auto open_all = [&] {
        for (int c = 0; c < CHANNELS; ++c) {
            channels[c] = open_controller_channel();
            senders[c] = std::make_unique<datagram_sender>();
        }
        why_not_sending = senders[0]->cannot_send();
    };
    // Where allowed, in a namespace of its own: no other process's
    // notifications reach the channels.
    const std::string shared_netns = in_private_netns(open_all);
    if (!shared_netns.empty()) {
        open_all();
    }
    if (!why_not_sending.empty()) {
        for (int c = 0; c < CHANNELS; ++c) {
            genl_close_channel(channels[c]);
        }
    }
    SKIP_UNLESS_ABLE(why_not_sending);

    channel_result results[CHANNELS];
    std::vector<std::thread> threads;
    for (int c = 0; c < CHANNELS; ++c) {
        ASSERT_GE(channels[c], 0);
        const auto family = static_cast<uint16_t>(0x3000 + c);
        const auto command = static_cast<uint8_t>(1 + c);
        const int attr_count = 1 + c % 4;
        const uint32_t port = port_id_of(channels[c]);
        threads.emplace_back([&, c, family, command, attr_count, port] {
            message_stream stream(SEED + static_cast<uint64_t>(c), family, command, attr_count);
            for (uint64_t i = 0; i < per_channel; ++i) {
                if (senders[c]->send_to(port, stream.next()) != 0) {
                    ++results[c].send_failures;
                }
            }
            if (senders[c]->send_to(port, end_mark(family, command, attr_count)) != 0) {
                ++results[c].send_failures;
            }
        });
        threads.emplace_back([&, c, family, command, attr_count] {
            receive_stream(channels[c], SEED + static_cast<uint64_t>(c), family, command,
                           attr_count, per_channel, &results[c]);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }

    for (int c = 0; c < CHANNELS; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        EXPECT_EQ(results[c].mismatches, 0u) << results[c].first_mismatch;
        EXPECT_EQ(results[c].send_failures, 0u);
        EXPECT_EQ(results[c].enobufs, 0u) << "messages overran the receive buffer";
        EXPECT_TRUE(results[c].end_mark_seen) << "a message was lost";
        EXPECT_EQ(results[c].accepted + results[c].refused, per_channel);
        EXPECT_GT(results[c].accepted, per_channel / 3);
        EXPECT_GT(results[c].refused, per_channel / 5);
        genl_close_channel(channels[c]);
    }
}

} // namespace
