// The channel against a family with nests both ways, the kernel's ethtool
// netlink, in a private network namespace: a request with a nested header
// built in the caller's buffer, the reply's nested header read by type, a
// dump with a built request, and the kernel's own words when it refuses one.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <linux/ethtool_netlink.h>
#include <net/if.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "genl/channel.h"
#include "toolkit/netlink.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"

namespace {

// Runs `work` with a channel to ethtool, opened without a group, in a
// private network namespace; the failures it records are reported here.
// Skips where there is no namespace or no ethtool netlink.
class EthtoolChannel : public kernel_netlink_test {
protected:
    void run(const std::function<void(genl_channel &)> &work)
    {
        std::string unavailable;
        const std::string why_not = in_private_netns([&] {
            genl_channel channel = GENL_CHANNEL_INIT;
            genl_open_error why;
            if (genl_channel_open_family(&channel, "ethtool", &why) != 0) {
                unavailable =
                    why.step == GENL_STEP_REPLY && why.error == ENOENT
                        ? "this kernel has no ethtool netlink (ETHTOOL_NETLINK)"
                        : std::string("ethtool does not open: ") + genl_open_step_text(why.step);
                return;
            }
            work(channel);
            genl_channel_close(&channel);
        });
        SKIP_UNLESS_ABLE(why_not);
        SKIP_UNLESS_ABLE(unavailable);
        for (const std::string &failure : failures_) {
            ADD_FAILURE() << failure;
        }
    }
    void check(bool ok, const std::string &what)
    {
        if (!ok) {
            failures_.push_back(what);
        }
    }
    std::vector<std::string> failures_;
};

// A request's header nest naming a device, as ethtool's requests carry it.
bool put_header(genl_builder *b, uint16_t type, const char *device)
{
    const int nest = genl_builder_nest_begin(b, type);
    genl_builder_put_string(b, ETHTOOL_A_HEADER_DEV_NAME, device);
    return genl_builder_nest_end(b, nest) == 0;
}

constexpr char IP_PATH[] = "/usr/sbin/ip";

// LINKINFO_GET with a nested header naming the device; the reply's nested
// header read by type. lo has no link settings to give (the kernel says so
// in words), so the reply comes from one end of a veth pair made in the
// namespace (veth is built into the kernels this runs on; nothing is loaded).
TEST_F(EthtoolChannel, LinkInfoWithANestedHeaderBothWays)
{
    SKIP_UNLESS_ABLE(access(IP_PATH, X_OK) == 0 ? "" : "no /usr/sbin/ip (iproute2) here");
    run([&](genl_channel &channel) {
        alignas(4) uint8_t request_buf[64];
        genl_builder request;
        alignas(4) uint8_t buf[GENL_REPLY_MAX];
        genl_attr attrs[ETHTOOL_A_LINKINFO_MAX + 1];
        genl_event event;
        genl_ack ack{sizeof ack, -1, 0, 0, nullptr, 0, 0};
        const auto ask = [&](const char *device) {
            genl_builder_init(&request, request_buf, sizeof request_buf);
            check(put_header(&request, ETHTOOL_A_LINKINFO_HEADER, device), "the request");
            return genl_channel_request_built(&channel, ETHTOOL_MSG_LINKINFO_GET, &request,
                                              1'000'000, buf, sizeof buf, attrs,
                                              ETHTOOL_A_LINKINFO_MAX + 1, &event, &ack);
        };
        errno = 0;
        check(ask("lo") == -1 && errno == EOPNOTSUPP && ack.error == EOPNOTSUPP,
              "lo has no link settings");
        check(ack.message != nullptr && std::strlen(ack.message) > 0, "the kernel says so");

        const process_result made =
            run_process({IP_PATH, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
        if (made.exit_status != 0) {
            check(false, "ip link add: " + made.err);
            return;
        }
        errno = EDOM;
        const int result = ask("veth0");
        check(result == 0 && errno == EDOM,
              std::string("LINKINFO_GET veth0: ") + std::strerror(errno));
        check(ack.error == 0 && ack.message == nullptr, "an acknowledgement without words");
        check(event.kind == GENL_EVENT_MESSAGE && event.command == ETHTOOL_MSG_LINKINFO_GET_REPLY,
              "the reply");
        genl_attr header[ETHTOOL_A_HEADER_MAX + 1];
        check(genl_attr_nested(&attrs[ETHTOOL_A_LINKINFO_HEADER], header,
                               ETHTOOL_A_HEADER_MAX + 1) == 0,
              "the reply's header nest");
        uint32_t index = 0;
        const char *name = genl_attr_string(&header[ETHTOOL_A_HEADER_DEV_NAME]);
        check(genl_attr_u32(&header[ETHTOOL_A_HEADER_DEV_INDEX], &index) == 0 &&
                  index == if_nametoindex("veth0"),
              "the header's device index");
        check(name != nullptr && std::string(name) == "veth0", "the header's device name");
    });
}

// A dump with a built request: every device of the namespace (lo alone),
// each message's nested header read by type.
TEST_F(EthtoolChannel, ADumpWithABuiltRequest)
{
    run([&](genl_channel &channel) {
        alignas(4) uint8_t request_buf[64];
        genl_builder request;
        genl_builder_init(&request, request_buf, sizeof request_buf);
        const int nest = genl_builder_nest_begin(&request, ETHTOOL_A_LINKSTATE_HEADER);
        genl_builder_put_u32(&request, ETHTOOL_A_HEADER_FLAGS, 0);
        genl_builder_nest_end(&request, nest);
        alignas(4) static uint8_t buf[GENL_DUMP_DATAGRAM_MAX];
        genl_dump dump;
        check(genl_dump_begin(&dump, &channel, ETHTOOL_MSG_LINKSTATE_GET, &request, buf,
                              sizeof buf) == 0,
              std::string("begin: ") + std::strerror(errno));
        genl_attr attrs[ETHTOOL_A_LINKSTATE_MAX + 1];
        genl_event event;
        std::vector<std::string> names;
        int result = 0;
        while ((result = genl_dump_next(&dump, 1'000'000, attrs, ETHTOOL_A_LINKSTATE_MAX + 1,
                                        &event)) == 1) {
            genl_attr header[ETHTOOL_A_HEADER_MAX + 1];
            genl_attr_nested(&attrs[ETHTOOL_A_LINKSTATE_HEADER], header, ETHTOOL_A_HEADER_MAX + 1);
            const char *name = genl_attr_string(&header[ETHTOOL_A_HEADER_DEV_NAME]);
            names.push_back(name != nullptr ? name : "?");
        }
        check(result == 0, std::string("the dump's end: ") + std::strerror(errno));
        check(names == std::vector<std::string>{"lo"}, "lo alone, by name");
    });
}

// A request the kernel refuses with its reasons: a device name that no
// device has. The text is handed back, and the offset names the name
// attribute inside the header nest (both headers, then the nest's header).
TEST_F(EthtoolChannel, ARefusalHandsBackTheKernelsWords)
{
    run([&](genl_channel &channel) {
        alignas(4) uint8_t request_buf[64];
        genl_builder request;
        genl_builder_init(&request, request_buf, sizeof request_buf);
        put_header(&request, ETHTOOL_A_LINKINFO_HEADER, "no-such-dev0");
        constexpr uint32_t name_offset = 16 + 4 + 4; // both headers, the nest's header
        alignas(4) uint8_t buf[GENL_REPLY_MAX];
        genl_attr attrs[ETHTOOL_A_LINKINFO_MAX + 1];
        genl_event event;
        genl_ack ack{sizeof ack, 0, 0, 0, nullptr, 0, 0};
        errno = 0;
        const int result =
            genl_channel_request_built(&channel, ETHTOOL_MSG_LINKINFO_GET, &request, 1'000'000, buf,
                                       sizeof buf, attrs, ETHTOOL_A_LINKINFO_MAX + 1, &event, &ack);
        check(result == -1 && errno == ENODEV, "refused: ENODEV");
        check(event.kind == GENL_EVENT_FAILED, "no message");
        check(ack.error == ENODEV, "the ack's error");
        check((ack.flags & GENL_ACK_MESSAGE) != 0 && ack.message != nullptr &&
                  std::strlen(ack.message) > 0,
              "the kernel's text");
        check(ack.message == nullptr ||
                  (reinterpret_cast<const uint8_t *>(ack.message) > buf &&
                   reinterpret_cast<const uint8_t *>(ack.message) < buf + sizeof buf),
              "the text lies in the caller's buffer");
        check((ack.flags & GENL_ACK_OFFSET) != 0 && ack.offset == name_offset,
              "the offset names the device name, at " + std::to_string(ack.offset));
        check(get_le16(request_buf + ack.offset + 2) == ETHTOOL_A_HEADER_DEV_NAME,
              "the request holds the name there");

        // Filled only as far as the caller's record reaches.
        const char *untouched = "untouched";
        genl_ack short_ack{offsetof(genl_ack, offset), 0, 0, 77, untouched, 77, 77};
        genl_channel_request_built(&channel, ETHTOOL_MSG_LINKINFO_GET, &request, 1'000'000, buf,
                                   sizeof buf, attrs, ETHTOOL_A_LINKINFO_MAX + 1, &event,
                                   &short_ack);
        check(short_ack.error == ENODEV && short_ack.offset == 77 && short_ack.message == untouched,
              "a short record filled as far as its size");

        // Without a genl_ack the same refusal is its errno alone.
        errno = 0;
        check(genl_channel_request_built(&channel, ETHTOOL_MSG_LINKINFO_GET, &request, 1'000'000,
                                         buf, sizeof buf, attrs, ETHTOOL_A_LINKINFO_MAX + 1, &event,
                                         nullptr) == -1 &&
                  errno == ENODEV,
              "refused without words");

        // A header missing: the kernel names the attribute it needed, where it does.
        genl_builder_init(&request, request_buf, sizeof request_buf);
        genl_channel_request_built(&channel, ETHTOOL_MSG_LINKINFO_GET, &request, 1'000'000, buf,
                                   sizeof buf, attrs, ETHTOOL_A_LINKINFO_MAX + 1, &event, &ack);
        check(ack.error != 0, "a request without its header is refused");
        check((ack.flags & GENL_ACK_MISSING_TYPE) == 0 ||
                  ack.missing_type == ETHTOOL_A_LINKINFO_HEADER,
              "the missing type, when said, is the header");
    });
}

} // namespace
