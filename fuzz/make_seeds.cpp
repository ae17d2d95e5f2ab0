// Writes the seed corpus of the harnesses from valid messages: driver messages
// built by the tests' byte builders, the running kernel's own controller
// replies (asked for over a real socket) beside built ones, and numbers from
// the conversion's edge cases.
//   make_fuzz_seeds DIR     writes DIR/driver_message, DIR/family_reply, DIR/parse_number,
//                           DIR/channel_datagram, DIR/channel_family, DIR/attr_walk
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_input.h"
#include "toolkit/netlink_bytes.h"
#include "toolkit/netlink_socket.h"

namespace {

// Counts the seeds of all the functions below; main prints it at the end.
int written = 0;

// Writes one seed as raw bytes, adding nothing to `data`. The directory must exist already. A file
// of the same name is replaced, so a second run refreshes the corpus, but the old file of a
// renamed seed stays behind. Empty data gives an empty file and counts as written.
bool write_seed(const std::string &dir, const std::string &name, const bytes &data)
{
    const std::string path = dir + "/" + name;
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "make_fuzz_seeds: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // fclose stands first in the condition, so that the file is closed even after a short write.
    // It also flushes the buffered bytes, so a seed counts only when both steps succeed.
    std::fclose(file) == 0 && ok ? ++written : 0;
    return ok;
}

// The family id, command and attribute count given to driver_input agree with the message itself,
// so the harness starts from matching input. The first failed write ends the function.
bool driver_seeds(const std::string &dir)
{
    constexpr uint16_t FAMILY = 0x1234;
    constexpr uint8_t COMMAND = 2;
    bytes empties;
    // 64 attributes of a bare header take 64 * 4 = 256 bytes, which with the 20 bytes of message
    // headers fill the 276-byte record exactly. A 65th would fall outside the received count,
    // which driver_input caps at 276.
    for (int i = 0; i < 64; ++i) {
        empties = concat({empties, attr(static_cast<uint16_t>(i), {})});
    }
    const bytes three = concat({attr(1, le32(1)), attr(2, le32(2)), attr(3, le32(3))});
    // largest-payload fills the record with one attribute: 20 + 4 + 252 = 276. unpadded-last gives
    // the length 33 = 20 + 8 + 5, which stops before the padding of its one-byte attribute. In
    // two-in-one the received count covers both messages, while the attribute count is that of
    // one.
    const struct {
        const char *name;
        bytes message;
        int8_t attr_count;
    } seeds[] = {
        {"no-attributes", message(FAMILY, COMMAND, {}), 0},
        {"three-u32", message(FAMILY, COMMAND, three), 3},
        {"empty-and-short", message(FAMILY, COMMAND, concat({attr(1, {}), attr(2, {1, 2, 3})})), 2},
        {"unpadded-last", message(FAMILY, COMMAND, concat({attr(1, le32(7)), attr(2, {9})}), 33),
         2},
        {"largest-payload", message(FAMILY, COMMAND, attr(1, bytes(252, 0x5A))), 1},
        {"sixty-four-empty", message(FAMILY, COMMAND, empties), 64},
        {"nested", message(FAMILY, COMMAND, attr(NLA_F_NESTED | 1, three)), 1},
        {"two-in-one",
         concat({message(FAMILY, COMMAND, attr(1, {1})), message(FAMILY, COMMAND, attr(1, {2}))}),
         1},
        {"text", message(FAMILY, COMMAND, concat({attr(1, text_z("beeper")), attr(2, le16(3))})),
         2},
    };
    for (const auto &s : seeds) {
        if (!write_seed(dir, s.name,
                        fuzz_input::driver_input(s.message, FAMILY, COMMAND, s.attr_count))) {
            return false;
        }
    }
    return true;
}

bool reply_seeds(const std::string &dir)
{
    // Families with small replies, and with replies above the 276-byte record
    // (not ethtool's: a seed with a line of more than 512 bytes is a long line
    // of source to lintian).
    for (const char *name :
         {"nlctrl", "VFS_DQUOT", "acpi_event", "thermal", "devlink", "mptcp_pm"}) {
        const bytes reply = controller_reply_for(name);
        // An empty reply is skipped and is no failure, so the number of kernel seeds may differ
        // between machines.
        if (!reply.empty() &&
            !write_seed(dir, std::string("kernel-") + name, fuzz_input::reply_input(reply))) {
            return false;
        }
    }
    // The 15 characters of longest-name and their zero take all 16 bytes of GENL_NAMSIZ, the
    // longest name that read_model accepts. It turns error down by the message type, before it
    // looks at attributes.
    const struct {
        const char *name;
        bytes reply;
    } built[] = {
        {"groups-at-5", family_reply_bytes("drv", 0x21, group_entry(3, "events"))},
        {"groups-at-6", family_reply_bytes("drv", 0x21, group_entry(3, "events"), true)},
        {"longest-name", family_reply_bytes("drv", 0x21, group_entry(3, "fifteen-chars-x"))},
        // Its zero is the 17th byte: past the caller's room, so refused.
        {"name-too-long", family_reply_bytes("drv", 0x21, group_entry(3, "sixteen-chars-xy"))},
        {"error", message(NLMSG_ERROR, 0, le32(static_cast<uint32_t>(-ENOENT)))},
    };
    for (const auto &b : built) {
        if (!write_seed(dir, b.name, fuzz_input::reply_input(b.reply))) {
            return false;
        }
    }
    return true;
}

// Fills two directories, as one harness takes whole datagrams and the other a group name with a
// controller reply.
bool channel_seeds(const std::string &datagram_dir, const std::string &family_dir)
{
    constexpr uint16_t FAMILY = 0x1234;
    // The sender is the controller's id, not FAMILY, and the family announced has a third id,
    // 0x35.
    const bytes notice = message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                                 concat({attr(CTRL_ATTR_FAMILY_NAME, text_z("beeper")),
                                         attr(CTRL_ATTR_FAMILY_ID, le16(0x35))}));
    // The error datagram is put together field by field because it has no generic netlink header:
    // 16 bytes of netlink header, 4 of error code and 16 of the header answered make the 36 in its
    // length. An error code of 0 is netlink's acknowledgement.
    const struct {
        const char *name;
        bytes datagram;
    } datagrams[] = {
        {"three-attributes",
         message(FAMILY, 1, concat({attr(1, le32(16)), attr(2, le32(1)), attr(3, le32(7))}))},
        {"nested-and-flagged", message(FAMILY, 1, attr(NLA_F_NESTED | 2, attr(1, le16(5))))},
        {"family-added", notice},
        {"error",
         concat({le32(36), le16(NLMSG_ERROR), le16(0), le32(7), le32(9), le32(0), bytes(16, 0)})},
    };
    for (const auto &d : datagrams) {
        if (!write_seed(datagram_dir, d.name,
                        fuzz_input::datagram_input(d.datagram, 512, FAMILY, 8))) {
            return false;
        }
    }
    // The null group becomes a name length of 0, which asks for no group.
    for (const char *name : {"nlctrl", "thermal", "mptcp_pm", "devlink"}) {
        const bytes reply = controller_reply_for(name);
        if (!reply.empty() && !write_seed(family_dir, std::string("kernel-") + name,
                                          fuzz_input::channel_family_input(reply, nullptr))) {
            return false;
        }
    }
    // The group asked for is the second entry, so a search that stops at the first one does not
    // find it.
    const bytes two = concat({group_entry(3, "config"), group_entry(4, "packets")});
    return write_seed(
        family_dir, "second-group",
        fuzz_input::channel_family_input(family_reply_bytes("drv", 0x21, two), "packets"));
}

bool attr_walk_seeds(const std::string &dir)
{
    constexpr uint16_t NESTED = NLA_F_NESTED;
    // Type 1 appears twice on purpose of the walk: a table indexed by type has one place for both,
    // while a walk meets each.
    const bytes entries = concat({attr(1, le32(10)), attr(1, le32(11)), attr(2, text_z("x"))});
    const bytes header = concat(
        {attr(1, text_z("lo")), attr(NLA_F_NET_BYTEORDER | 2, le32(1)), attr(NESTED | 3, entries)});
    const bytes area = concat({attr(NESTED | 1, header), attr(2, le32(77))});
    // A program: u32, a nest with a text and a nest of two, closed; then
    // the same in a buffer too small for it.
    const bytes program = concat({bytes{2, 1, 0, 1}, bytes{4, 2, 0}, bytes{0, 1, 0, 3},
                                  bytes{4, 3, 0}, bytes{1, 1, 0, 2}, bytes{1, 1, 0, 2},
                                  bytes{5, 0, 0}, bytes{5, 0, 0}, bytes{0, 4, 0, 0}});
    // In reaching-past-its-parent the outer length 8 leaves 4 bytes of payload, just the inner
    // header. That header claims 8 bytes too, so its payload would lie in the attribute that
    // follows the parent. stray-bytes ends in 2 bytes, less than the 4 of a header.
    const struct {
        const char *name;
        uint8_t mode;
        bytes rest;
    } seeds[] = {
        {"nests-of-nests", 0, area},
        {"reaching-past-its-parent", 0,
         concat({le16(8), le16(NESTED | 1), le16(8), le16(1), attr(2, le32(3))})},
        {"stray-bytes", 0, concat({attr(1, le32(1)), bytes{1, 2}})},
        {"message", 1, message(0x1234, 1, area)},
        {"program", 2, concat({le16(256), program})},
        {"program-out-of-room", 2, concat({le16(44), program})},
    };
    for (const auto &seed : seeds) {
        if (!write_seed(dir, seed.name, fuzz_input::attr_walk_input(seed.mode, 8, seed.rest))) {
            return false;
        }
    }
    const bytes reply = controller_reply_for("nlctrl");
    // No reply from the kernel leaves this seed out and still counts as success.
    return reply.empty() ||
           write_seed(dir, "kernel-nlctrl", fuzz_input::attr_walk_input(1, 16, reply));
}

bool number_seeds(const std::string &dir)
{
    // Traced through the model in parse_number_fuzz.cpp: with base 0, "017" is octal 15, but "08"
    // stops at the 8 and is refused, as is "0xg", whose x has no hex digit behind it. "Zz" in base
    // 36 is 35 * 36 + 35 = 1295. Bases 1 and 37 lie just outside 2 to 36 and give EINVAL.
    const struct {
        int8_t base;
        const char *text;
    } seeds[] = {
        {0, "42"},
        {0, " \t42"},
        {0, "+42"},
        {0, "-42"},
        {0, "0x1F"},
        {0, "017"},
        {0, "08"},
        {0, "0xg"},
        {0, "2147483648"},
        {0, "-4294967296"},
        {0, "18446744073709551615"},
        {0, "-9223372036854775808"},
        {0, "42 "},
        {0, "1e3"},
        {10, "010"},
        {16, "0x1f"},
        {2, "101"},
        {36, "Zz"},
        {1, "1"},
        {37, "1"},
    };
    int i = 0;
    for (const auto &s : seeds) {
        // The name is the position in the table, so an entry inserted in the middle renames all
        // those after it.
        if (!write_seed(dir, "number-" + std::to_string(i++),
                        fuzz_input::parse_input(s.base, s.text))) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    // The empty string comes first and makes DIR itself, since mkdir creates no parents. Results
    // are not looked at: a directory may exist from an earlier run, and one that could not be made
    // shows up when write_seed opens a file in it.
    for (const char *sub : {"", "/driver_message", "/family_reply", "/parse_number",
                            "/channel_datagram", "/channel_family", "/attr_walk"}) {
        mkdir((dir + sub).c_str(), 0755);
    }
    // The first function to fail stops the rest; seeds written until then stay on disk. Exit
    // status 1 means a failed write, 2 a wrong call.
    if (!driver_seeds(dir + "/driver_message") || !reply_seeds(dir + "/family_reply") ||
        !number_seeds(dir + "/parse_number") ||
        !channel_seeds(dir + "/channel_datagram", dir + "/channel_family") ||
        !attr_walk_seeds(dir + "/attr_walk")) {
        return 1;
    }
    std::printf("%d seeds written under %s\n", written, dir.c_str());
    return 0;
}
