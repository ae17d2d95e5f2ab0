// The kernel's extended acknowledgement read on plain bytes, as the kernel
// lays it out: the error, the request copied or capped, then its attributes
// when NLM_F_ACK_TLVS says they are there; what is cut or malformed is left
// out, never read.
#include "genl/internal/channel_parse.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/netlink_bytes.h"

namespace {

// An NLMSG_ERROR answering a request of `request_len` bytes (copied whole
// unless capped), then `tlvs`.
bytes ext_ack(int32_t error, uint16_t flags, uint32_t request_len, const bytes &tlvs)
{
    // The copied request starts with its 16-byte header, so request_len must be at least 16: the
    // resize below would otherwise cut the header. When capped, the header still names the full
    // length although no payload follows it.
    const bool capped = (flags & NLM_F_CAPPED) != 0;
    bytes request;
    put_u32(request, request_len);
    put_u16(request, 0x30);
    put_u16(request, NLM_F_REQUEST | NLM_F_ACK);
    put_u32(request, 9);
    put_u32(request, 0);
    if (!capped) {
        request.resize(request_len, 0xAB);
        // Attributes start on a 4-byte boundary. A 30-byte request is padded to 32, so with the 20
        // bytes before it the attributes begin at offset 52; capped, they begin at 20 + 16 = 36.
        request.resize((request.size() + 3) & ~size_t{3}, 0);
    }
    bytes out;
    put_u32(out, static_cast<uint32_t>(20 + request.size() + tlvs.size()));
    put_u16(out, NLMSG_ERROR);
    put_u16(out, flags);
    put_u32(out, 9);
    put_u32(out, 1234);
    // The caller passes a negative errno, or 0 for an acknowledgement; the cast keeps its bits,
    // and the reader is expected to report it as positive.
    put_u32(out, static_cast<uint32_t>(error));
    return concat({out, request, tlvs});
}

// Each answer is built by ext_ack and handed to read_ext_ack. In the refused cases the error must
// still be reported, with no flags and a null message.
TEST(ExtAck, WordsWhereTheKernelPutsThem)
{
    const bytes words = concat({attr(NLMSGERR_ATTR_MSG, text_z("no device matches name")),
                                attr(NLMSGERR_ATTR_OFFS, le32(24))});
    const bytes missing =
        concat({attr(NLMSGERR_ATTR_MISS_TYPE, le32(1)), attr(NLMSGERR_ATTR_MISS_NEST, le32(20))});
    const uint16_t tlvs = NLM_F_ACK_TLVS;
    const struct {
        const char *name;
        bytes answer;
        size_t received; // 0: all of it
        int error;
        uint32_t flags;
        const char *message;
        uint32_t offset;
    } cases[] = {
        {"the request copied, then the words", ext_ack(-ENODEV, tlvs, 30, words), 0, ENODEV,
         GENL_ACK_MESSAGE | GENL_ACK_OFFSET, "no device matches name", 24},
        {"the request capped", ext_ack(-ENODEV, tlvs | NLM_F_CAPPED, 30, words), 0, ENODEV,
         GENL_ACK_MESSAGE | GENL_ACK_OFFSET, "no device matches name", 24},
        {"a missing attribute", ext_ack(-EINVAL, tlvs | NLM_F_CAPPED, 20, missing), 0, EINVAL,
         GENL_ACK_MISSING_TYPE | GENL_ACK_MISSING_NEST, nullptr, 0},
        {"no NLM_F_ACK_TLVS: what follows is not read", ext_ack(-ENODEV, 0, 30, words), 0, ENODEV,
         0, nullptr, 0},
        {"an acknowledgement with a warning", ext_ack(0, tlvs | NLM_F_CAPPED, 20, words), 0, 0,
         GENL_ACK_MESSAGE | GENL_ACK_OFFSET, "no device matches name", 24},
        {"cut: the error alone", ext_ack(-ENODEV, tlvs, 30, words), 60, ENODEV, 0, nullptr, 0},
        {"a text without its zero",
         ext_ack(-ENODEV, tlvs | NLM_F_CAPPED, 20, attr(NLMSGERR_ATTR_MSG, bytes(4, 'x'))), 0,
         ENODEV, 0, nullptr, 0},
        {"a malformed attribute",
         ext_ack(-ENODEV, tlvs | NLM_F_CAPPED, 20, attr(NLMSGERR_ATTR_MSG, text_z("ab"), 40)), 0,
         ENODEV, 0, nullptr, 0},
        {"a request copy longer than the answer",
         [&] {
             // Offset 20 is just past the outer header and the error. On a little-endian machine
             // the length goes from 30 to 255, while only 68 of the answer's 88 bytes follow the
             // error.
             bytes b = ext_ack(-ENODEV, tlvs, 30, words);
             b[20] = 0xFF; // the copied request's nlmsg_len
             return b;
         }(),
         0, ENODEV, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The non-zero fill keeps a text without its terminator from ending by chance on a zero
        // past the answer. The answer is copied whole even when cut, so a reader that ignored the
        // 60 received bytes would find the words and fail.
        alignas(4) uint8_t buf[256];
        std::memset(buf, 0xEE, sizeof buf);
        ASSERT_LE(c.answer.size(), sizeof buf);
        std::memcpy(buf, c.answer.data(), c.answer.size());
        const size_t received = c.received != 0 ? c.received : c.answer.size();
        // Filled with stale values, so a result the reader forgets to write shows up.
        genl_ack ack{sizeof ack, 77, 77, 77, "untouched", 77, 77};
        genl::read_ext_ack(buf, static_cast<ssize_t>(received), &ack);
        EXPECT_EQ(ack.size, sizeof ack);
        EXPECT_EQ(ack.error, c.error);
        EXPECT_EQ(ack.flags, c.flags);
        if (c.message == nullptr) {
            EXPECT_EQ(ack.message, nullptr);
        } else {
            ASSERT_NE(ack.message, nullptr);
            EXPECT_STREQ(ack.message, c.message);
            // The message is not a copy: it points into buf and lives only as long as that buffer.
            EXPECT_TRUE(reinterpret_cast<const uint8_t *>(ack.message) > buf &&
                        reinterpret_cast<const uint8_t *>(ack.message) < buf + received);
        }
        // The offset is compared only when its flag is set; otherwise its value is left unchecked.
        if ((c.flags & GENL_ACK_OFFSET) != 0) {
            EXPECT_EQ(ack.offset, c.offset);
        }
        if ((c.flags & GENL_ACK_MISSING_TYPE) != 0) {
            // These values come from the attributes in `missing`, not from the table, so another
            // case with this flag must use the same ones.
            EXPECT_EQ(ack.missing_type, 1u);
            EXPECT_EQ(ack.missing_nest, 20u);
        }
    }
}

} // namespace
