// Internal to the library: a dump read as the controller sends it, each
// datagram taken whole and the messages in it walked up to NLMSG_DONE,
// apart from what the caller makes of them. beeperkit-genl's list reads the
// controller's dump of every family through it.
#ifndef BEEPERKIT_GENL_INTERNAL_DUMP_H
#define BEEPERKIT_GENL_INTERNAL_DUMP_H

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <sys/types.h>

#include "genl/internal/wire.h"

namespace genl {

// A dump datagram is read whole into this many bytes: the kernel builds
// them below 32 KiB (at most the largest receive it has seen, capped there).
constexpr size_t DUMP_DATAGRAM_MAX = 32768;

// Takes the next datagram of a dump from `sock` whole into `buf` (`size`
// bytes, 4-byte aligned), with recv's `flags` beside MSG_TRUNC (0 waits,
// MSG_DONTWAIT does not). Returns its length, which is at most `size`; or
// -1 with errno from recv; or -2 when it was larger than `size` (it is
// taken and lost), its whole length in *too_large.
ssize_t receive_dump_datagram(int sock, uint8_t *buf, size_t size, size_t *too_large,
                              int flags = 0);

// What a dump datagram held.
enum class dump_part {
    more,      // family messages only: the dump goes on in the next datagram
    done,      // NLMSG_DONE came (a bare header of 16 bytes is enough)
    refused,   // NLMSG_ERROR: its error number in *error (dump_error's)
    malformed, // a message shorter than its header or longer than what is left,
               // bytes left over that cannot hold a header, or no message at all
    stopped,   // `visit` asked to stop
};

// The error number of the NLMSG_ERROR message of `len` bytes at `msg` (0
// for an acknowledgement, one too short to say, or a positive value); -1
// when the message is not an error message.
int dump_error(const uint8_t *msg, size_t len);

// The error number in the NLMSG_DONE message of `len` bytes at `msg`: 0
// when the dump ended well (or the message is the bare 16-byte header), the
// positive errno when the family ended it with one.
int done_error(const uint8_t *msg, size_t len);

// What the next step of a walk over a dump datagram met.
enum class dump_step {
    message,   // a message of the dump, in *item; the walk stands after it
    end,       // the datagram is used up: the dump goes on in the next one
    done,      // NLMSG_DONE, in *item
    refused,   // NLMSG_ERROR, in *item: its error number in *error (dump_error's)
    malformed, // as dump_part::malformed
};

// One message met by the walk, at its own address and with its own nlmsg_len.
struct dump_item {
    const uint8_t *msg;
    uint32_t len;
    uint16_t flags; // its nlmsg_flags (NLM_F_MULTI, NLM_F_DUMP_INTR)
};

// Takes one step of the walk over the `received` bytes of a dump datagram at
// `buf` (4-byte aligned) from the message at *at, moving *at past a message.
// The one walk of every dump datagram; inline, for the message loop of
// genl_dump_next.
inline dump_step walk_dump_step(const uint8_t *buf, size_t received, size_t *at, dump_item *item,
                                int *error)
{
    if (*at >= received) {
        return dump_step::end;
    }
    if (received - *at < NLMSG_HDRLEN) {
        return dump_step::malformed;
    }
    const nlmsghdr header = header_of(buf + *at);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > received - *at) {
        return dump_step::malformed;
    }
    *item = dump_item{buf + *at, header.nlmsg_len, header.nlmsg_flags};
    if (header.nlmsg_type == NLMSG_DONE) {
        return dump_step::done;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
        *error = dump_error(buf + *at, header.nlmsg_len);
        return dump_step::refused;
    }
    // The last message of a datagram may end without its padding: *at then
    // passes `received`, and the walk ends.
    *at += NLMSG_ALIGN(header.nlmsg_len);
    return dump_step::message;
}

// Called for each message of a datagram other than NLMSG_DONE and NLMSG_ERROR, at its own address
// and with its own nlmsg_len, as genl_resolve_family would receive it alone. Returns false to stop
// the walk.
using family_visitor = bool (*)(const uint8_t *msg, size_t len, void *context);

// Walks the `received` bytes of one dump datagram at `buf` (4-byte
// aligned), handing each message to `visit`, up to NLMSG_DONE.
dump_part walk_dump_datagram(const uint8_t *buf, size_t received, family_visitor visit,
                             void *context, int *error);

} // namespace genl

#endif
