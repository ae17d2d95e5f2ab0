/*
 * A small generic netlink client: resolve a driver's family and multicast
 * group through the kernel's controller, subscribe, and receive the driver's
 * messages with a time-out. No heap, no global state; every buffer is the
 * caller's. Every message sent, and every driver message accepted, fits one
 * 276-byte genl_msg; the controller's reply is taken whole, whatever its size.
 */
#ifndef BEEPERKIT_GENL_GENL_H
#define BEEPERKIT_GENL_GENL_H

#include <stdarg.h>
#include <stdint.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "beeperkit_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room for attributes behind the two headers. */
#define GENL_MSG_BUF_SIZE 256

/* One whole generic netlink message, as sent or received. */
typedef struct genl_msg {
    struct nlmsghdr hdr;
    struct genlmsghdr genl;
    uint8_t payload[GENL_MSG_BUF_SIZE];
} genl_msg;

#ifdef __cplusplus
static_assert(sizeof(genl_msg) == 276, "genl_msg is the 276-byte wire record");
#else
_Static_assert(sizeof(genl_msg) == 276, "genl_msg is the 276-byte wire record");
#endif

/*
 * Asks the controller on `sock` (an open NETLINK_GENERIC socket, left open)
 * for `family_name` (at most 251 characters) and reads its reply: one send,
 * one blocking receive of up to 8 KiB, the largest reply the kernel's
 * controller builds (it needs that much stack).
 *
 * Returns the family id (0 to 65535), or -1 when the name is too long, the
 * send fails, or the reply is refused (an error message, another command,
 * too few attributes, no multicast group, a malformed or truncated reply).
 * On success the first multicast group's id is in
 * *group_id and its name, with its terminating zero, in `group_name`, which
 * must have room for GENL_NAMSIZ (16) bytes. On failure `group_name` is
 * untouched; *group_id is written only when the reply was refused after its
 * group id was read (at the group name). errno is never set here: after a
 * failed send or receive it is that call's.
 */
BEEPERKIT_API int genl_resolve_family(int sock, const char *family_name, char *group_name,
                                      uint32_t *group_id);

/*
 * Opens a channel to the driver family `family_name`: a new blocking
 * NETLINK_GENERIC socket, bound, joined to the controller's notification
 * group (16), the family resolved with genl_resolve_family, and joined to
 * the family's first multicast group.
 *
 * Returns the socket (the caller owns it and gives it back through
 * genl_close_channel), or -1 after printing one line on standard output
 * naming the failed step, its errno and its text; no socket is left open.
 * *family_id receives the resolution's result (-1 when it failed) and is
 * untouched when an earlier step failed. `group_name` (GENL_NAMSIZ bytes)
 * and *group_id receive the family's group as genl_resolve_family says.
 */
BEEPERKIT_API int genl_open_channel(const char *family_name, int32_t *family_id, char *group_name,
                                    uint32_t *group_id);

/*
 * Closes the channel `sock`, which ends its memberships. Returns 0, or -1
 * with errno set by close (for instance EBADF for a descriptor not open).
 */
BEEPERKIT_API int genl_close_channel(int sock);

/*
 * Takes one driver message from the channel `sock`, waiting up to
 * `timeout_us` microseconds (0 asks without waiting; a whole second or more
 * is honoured) when none is queued yet. The message is accepted only if its
 * nlmsg_type equals `family_id`, its cmd equals `command` and it holds
 * exactly `attr_count` attributes; the payload of attribute j is then copied
 * to the j-th trailing argument, a byte buffer with room for up to 252 bytes.
 * Nothing is copied unless the message is accepted, no terminator is added,
 * and an attribute with no payload leaves its buffer unwritten.
 *
 * Returns 1 when a message was accepted; 0 when the time-out passed (nothing
 * taken) or the message taken was refused or could not be received (it is
 * dropped; errno holds the receive's error if it failed); a negative value
 * when the wait failed, with errno set: EINVAL for a negative time-out,
 * EINTR after a signal, EBADF for a descriptor that is not open or not below
 * FD_SETSIZE (1024). Nothing is taken from the channel on a negative result.
 * After a time-out, a refusal or an acceptance errno is as the caller had it.
 */
BEEPERKIT_API int genl_receive(int sock, int32_t family_id, int32_t command, int32_t timeout_us,
                               int32_t attr_count, ...);

/*
 * genl_receive with its destinations in a va_list, which the caller starts
 * before and ends after the call. Same results.
 */
BEEPERKIT_API int genl_vreceive(int sock, int32_t family_id, int32_t command, int32_t timeout_us,
                                int32_t attr_count, va_list dests);

#ifdef __cplusplus
}
#endif

#endif
