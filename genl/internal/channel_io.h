// Internal to the library: the daemon channel's exchanges over the system
// calls of genl/internal/io.h: a request and the answer that matches it, and
// the family resolved by type. What the bytes mean is decided in
// genl/internal/channel_parse.h.
#ifndef BEEPERKIT_GENL_INTERNAL_CHANNEL_IO_H
#define BEEPERKIT_GENL_INTERNAL_CHANNEL_IO_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

#include "genl/channel.h"

namespace genl {

// A family or group name as the controller takes it: 1 to 15 characters.
inline bool name_fits(const char *name)
{
    if (name == nullptr) {
        return false;
    }
    const size_t len = strnlen(name, GENL_NAMSIZ);
    return len >= 1 && len < GENL_NAMSIZ;
}

// The next sequence number of the channel's requests, never 0.
uint32_t next_request_seq(genl_channel *channel);

enum class exchange_result : uint8_t {
    answered,       // a reply (answer::length above 0) or the acknowledgement alone (0)
    send_failed,    // errno from the send
    receive_failed, // errno from the receive or the wait; ETIMEDOUT when none came in time
    error_answer,   // the peer answered an error: errno holds it
    too_large,      // the reply is larger than the buffer: EMSGSIZE
};

struct answer {
    size_t length;    // the reply's whole length; 0 for the acknowledgement alone
    ssize_t received; // how much of it is in the buffer
    // The closing NLMSG_ERROR (acknowledgement or error) when it went into
    // the buffer: how much of it is there; 0 when it did not (after a reply,
    // or when none came).
    ssize_t error_received;
};

// Sends the request of `len` bytes in `buf` over `sock`, a bound socket
// that joins no group, and takes its answer (matched by `seq` and `port`,
// the socket's port id) into
// `buf`, waiting up to `timeout_us` microseconds (negative: for ever). With
// `ack` the request asked for an acknowledgement, which is awaited after a
// reply. Anything else that arrives there is dropped.
exchange_result exchange(int sock, uint32_t port, uint32_t seq, bool ack, uint8_t *buf,
                         size_t buf_size, uint32_t len, int64_t timeout_us, answer *out);

// The answer half of exchange, for a request already sent from elsewhere:
// the same matching, waiting and results, send_failed apart.
exchange_result await_answer(int sock, uint32_t port, uint32_t seq, bool ack, uint8_t *buf,
                             size_t buf_size, int64_t timeout_us, answer *out);

// A family and its group as the controller gives them.
struct resolved_family {
    uint16_t family_id;
    uint32_t group_id;
    char group_name[GENL_NAMSIZ];
};

// Whether a family's group is asked for.
enum class group_wanted : uint8_t {
    named, // `group_name`, or the family's first group when it is nullptr
    none,  // no group: the family alone is resolved
};

// Further reading of the controller's reply for a family, once it was
// accepted (the family's `received` bytes at `reply`).
struct reply_reader {
    void (*read)(const uint8_t *reply, ssize_t received, void *context);
    void *context;
};

// Asks the controller, over the channel's request socket, for `family_name`
// and its group `group_name` (nullptr: the first). Returns true with *out
// filled, or false with *why and errno set. With `wanted` none, no group is
// looked for (out->group_id 0, group_name ""). `more`, when given, reads the
// accepted reply further before it is gone. Holds the reply's 8 KiB buffer.
bool resolve_family_group(genl_channel *channel, const char *family_name, const char *group_name,
                          resolved_family *out, genl_open_error *why,
                          group_wanted wanted = group_wanted::named,
                          const reply_reader *more = nullptr);

} // namespace genl

#endif
