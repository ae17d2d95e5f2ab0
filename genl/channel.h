/*
 * A daemon's generic netlink channel, beside the functions of genl/genl.h:
 * opened quietly (nothing printed; why it failed is handed back), by group
 * name; every received datagram has a named outcome; attributes are found by
 * type; the driver can be asked; a reload of the driver is followed.
 *
 * The same rules as genl/genl.h: C11 and C++ with C linkage, no heap, no
 * global state, nothing printed; every buffer is the caller's. A channel
 * belongs to one caller at a time.
 */
#ifndef BEEPERKIT_GENL_CHANNEL_H
#define BEEPERKIT_GENL_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "beeperkit_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The largest message the kernel's controller builds for one family (one
 * buffer of at most a page, never above 8 KiB): room enough for any reply
 * or notice of the controller.
 */
#define GENL_REPLY_MAX 8192

/*
 * An open channel. `sock` is subscribed (the controller's notifications and
 * the family's group): poll it, and take what it holds with
 * genl_channel_receive. `request_sock` joins no group: requests and their
 * replies go over it, so that they never take or reorder what `sock` holds.
 * Both sockets are close-on-exec. The fields are the library's to write;
 * read them freely.
 */
typedef struct genl_channel {
    int sock;
    int request_sock;
    uint32_t request_port; /* request_sock's port id: replies are matched by it */
    uint32_t request_seq;  /* the sequence number of the last request sent */
    uint16_t family_id;
    uint32_t group_id;
    char family_name[GENL_NAMSIZ];
    char group_name[GENL_NAMSIZ];
} genl_channel;

/*
 * A channel that is not open (both sockets -1): closing it does nothing.
 * Start every channel so. A channel counts as open while its two sockets
 * are both 0 or more and differ: a zero-filled one ({0}) is not open, and
 * closing it leaves descriptor 0 alone.
 */
/* clang-format off */
#define GENL_CHANNEL_INIT {-1, -1, 0, 0, 0, 0, {0}, {0}}
/* clang-format on */

/* The step of an open or a rejoin that failed. */
typedef enum genl_open_step {
    GENL_STEP_NONE = 0,   /* nothing failed */
    GENL_STEP_ARGUMENT,   /* a name empty or too long (15 characters at most): EINVAL;
                             or the channel is open already: EBUSY */
    GENL_STEP_SOCKET,     /* socket(); `error` is its errno */
    GENL_STEP_BIND,       /* bind() or getsockname(); `error` is its errno */
    GENL_STEP_CTRL_GROUP, /* joining the controller's notification group */
    GENL_STEP_SEND,       /* sending the family request */
    GENL_STEP_RECEIVE,    /* receiving the controller's reply; ETIMEDOUT when none came */
    GENL_STEP_REPLY,      /* the reply was refused: see `reason` */
    GENL_STEP_GROUP,      /* the family has no group of the name asked for, or none at
                             all; `error` ENOENT */
    GENL_STEP_JOIN        /* joining the family's group; `error` is its errno */
} genl_open_step;

/* Why the controller's reply was refused, when `step` is GENL_STEP_REPLY. */
typedef enum genl_reply_reason {
    GENL_REPLY_OK = 0,
    GENL_REPLY_NOT_A_MESSAGE,       /* fewer bytes than the two headers */
    GENL_REPLY_CUT,                 /* nlmsg_len above what arrived, or above GENL_REPLY_MAX */
    GENL_REPLY_ERROR,               /* the controller answered an error: `error` holds it
                                       (ENOENT: no family of that name is registered) */
    GENL_REPLY_OTHER_COMMAND,       /* not CTRL_CMD_NEWFAMILY */
    GENL_REPLY_MALFORMED_ATTRIBUTE, /* an attribute length below 4 or past the message */
    GENL_REPLY_NO_FAMILY_ID,        /* no CTRL_ATTR_FAMILY_ID of exactly 2 bytes */
    GENL_REPLY_MALFORMED_GROUP      /* a group entry without a 4-byte id or a terminated name */
} genl_reply_reason;

typedef struct genl_open_error {
    genl_open_step step;
    int error; /* the failed system call's errno, or the controller's error; else 0 */
    genl_reply_reason reason;
} genl_open_error;

/*
 * Opens a channel to `family_name` and its multicast group `group_name`
 * (NULL: the family's first group); each name has 1 to 15 characters. Two
 * sockets are made: the subscribed one and the request one (see
 * genl_channel). The controller's reply is read by attribute type, whatever
 * its size (up to GENL_REPLY_MAX).
 *
 * Returns 0 with *channel filled, or -1 with *why saying which step failed
 * and why (and *channel's sockets both -1); no descriptor is left open.
 * errno is as the failing system call left it, or EINVAL for a bad name,
 * ENOENT for a group the family does not have, EPROTO for a refused reply,
 * and the controller's error for GENL_REPLY_ERROR (ENOENT: no such family).
 * A channel that is open already (its two sockets are this process's
 * generic netlink sockets, the request socket bound to `request_port`) is
 * refused with EBUSY at GENL_STEP_ARGUMENT and left as it was: close it
 * first. Anything else in *channel is overwritten, never closed, so an
 * uninitialised channel costs no descriptor of the caller's. Nothing is
 * printed. `why` may be NULL. Needs about 9 KiB of stack (the reply's
 * buffer).
 */
BEEPERKIT_API int genl_channel_open(genl_channel *channel, const char *family_name,
                                    const char *group_name, genl_open_error *why);

/*
 * Closes both sockets of an open channel (see GENL_CHANNEL_INIT) and sets
 * them to -1. Returns 0, or -1 with errno from the first close that failed
 * (both are closed all the same). A channel that is not open (sockets -1,
 * or equal, as in a zero-filled one) has nothing closed and returns 0.
 */
BEEPERKIT_API int genl_channel_close(genl_channel *channel);

/* What one received datagram was. */
typedef enum genl_event_kind {
    GENL_EVENT_TIMEOUT = 0,      /* nothing arrived in time; nothing taken */
    GENL_EVENT_MESSAGE,          /* a driver message of the family: `command`, attributes */
    GENL_EVENT_REFUSED,          /* a datagram taken and refused: `refusal` */
    GENL_EVENT_OVERRUN,          /* ENOBUFS: messages were lost, controller notices too:
                                    resynchronise (see genl_channel_rejoin) */
    GENL_EVENT_FAMILY_REMOVED,   /* the controller: the family, as the channel's id, is gone */
    GENL_EVENT_FAMILY_ADDED,     /* the controller: the family is back, as `family_id` */
    GENL_EVENT_FAILED,           /* the wait or the receive failed; errno says why */
    GENL_EVENT_CONTROLLER_NOTICE /* genl_channel_receive_from with GENL_RECEIVE_ALL_NOTICES
                                    only: a controller notice the channel passes over otherwise */
} genl_event_kind;

typedef enum genl_refusal {
    GENL_REFUSAL_NONE = 0,
    GENL_REFUSAL_CUT,                 /* shorter than its headers or its nlmsg_len */
    GENL_REFUSAL_TOO_LARGE,           /* larger than the caller's buffer */
    GENL_REFUSAL_OTHER_FAMILY,        /* neither the family nor its controller notice */
    GENL_REFUSAL_MALFORMED_ATTRIBUTE, /* an attribute length below 4 or past the message */
    GENL_REFUSAL_ERROR                /* an NLMSG_ERROR on the subscribed socket */
} genl_refusal;

/* One attribute of a received message: its payload, in the caller's buffer. */
typedef struct genl_attr {
    const uint8_t *data; /* NULL when the message has no attribute of this type */
    uint16_t len;        /* the payload's length, header and padding excluded */
} genl_attr;

typedef struct genl_event {
    genl_event_kind kind;
    genl_refusal refusal;
    uint8_t command;    /* GENL_EVENT_MESSAGE: the message's cmd */
    uint16_t family_id; /* GENL_EVENT_FAMILY_ADDED: the new id; else the channel's (for
                           FAMILY_REMOVED the id that went, which is the channel's) */
    uint32_t length;    /* the datagram's whole length (0 when none was taken) */
} genl_event;

/*
 * Takes at most one datagram from `channel->sock` that is the caller's
 * business, waiting up to `timeout_us` microseconds (0: do not wait; a
 * negative time-out waits for ever) on CLOCK_MONOTONIC. Controller notices
 * about other families are taken and passed over without ending the wait. A
 * datagram already queued costs one system call. The datagram goes into
 * `buf` (`buf_size` bytes; a larger one is taken and refused as TOO_LARGE);
 * only its first message is read.
 *
 * For a driver message, `attrs[type]` for each type below `attr_table_size`
 * holds that attribute's payload, pointing into `buf` (the type's flag bits,
 * NLA_F_NESTED and NLA_F_NET_BYTEORDER, are masked off; the last attribute
 * of a type wins; a nest's payload is given whole). Types at or above
 * `attr_table_size` are passed over; after any other outcome the whole table
 * is cleared. `attrs` may be NULL when `attr_table_size` is 0.
 *
 * Returns the event's kind, also in *event: 0 on a time-out, a positive kind
 * otherwise. On GENL_EVENT_FAILED errno is the failed call's (EINTR for a
 * signal, EBADF for a closed channel); on GENL_EVENT_OVERRUN it is ENOBUFS;
 * otherwise errno is as the caller had it. Any signal that is caught ends a
 * wait with EINTR, SA_RESTART or not: a daemon that catches signals takes
 * EINTR as "look at what the signal asked, then receive again". A removal
 * is the channel's business only when the notice names its family and
 * carries its current id: the late removal of an id that was already
 * replaced is passed over. FAMILY_REMOVED and FAMILY_ADDED leave the channel
 * as it is: call genl_channel_rejoin after FAMILY_ADDED, and after OVERRUN
 * (see there).
 */
BEEPERKIT_API int genl_channel_receive(genl_channel *channel, int64_t timeout_us, void *buf,
                                       size_t buf_size, genl_attr *attrs, size_t attr_table_size,
                                       genl_event *event);

/* One attribute to send: `len` bytes at `data` as attribute `type`. */
typedef struct genl_attr_out {
    uint16_t type;
    uint16_t len;
    const void *data;
} genl_attr_out;

/*
 * Sends `command` with the `attr_count` attributes of `out` to the channel's
 * family over `request_sock`, asking for an acknowledgement, and waits up to
 * `timeout_us` microseconds (negative: for ever) for the answer, matched by
 * sequence number and port; anything else there is dropped. `buf` holds the
 * request while it is sent (so `out`'s data must not lie in it), then the
 * reply, which is decoded as genl_channel_receive decodes a message, into
 * `attrs`.
 *
 * The time-out bounds the wait for the answer once the request is sent, and
 * nothing before it: the kernel runs the family's handler inside the send
 * itself, which no time-out can cut short, so a slow driver makes the call
 * as slow as its handler is, plus at most `timeout_us`.
 *
 * Returns 0 with *event of kind GENL_EVENT_MESSAGE (`length` 0 and no
 * attributes when the family answered with the acknowledgement alone); -1
 * with errno: the family's error from its NLMSG_ERROR answer, ETIMEDOUT,
 * EMSGSIZE for a request larger than `buf_size` or a reply larger than
 * `buf_size`, EINVAL for an attribute of `out` whose `data` is NULL and
 * `len` above 0, EPROTO for a reply that cannot be read, or the failed system
 * call's; after -1 no message is left behind: the whole table is cleared
 * and *event is of kind GENL_EVENT_FAILED (length 0, family_id the
 * channel's). ENOENT from a driver family means its id is gone (the driver
 * was unloaded): call genl_channel_rejoin. The subscribed socket is not
 * touched.
 */
BEEPERKIT_API int genl_channel_request(genl_channel *channel, uint8_t command,
                                       const genl_attr_out *out, size_t attr_count,
                                       int64_t timeout_us, void *buf, size_t buf_size,
                                       genl_attr *attrs, size_t attr_table_size, genl_event *event);

/*
 * Resolves the family again by its name and joins its group of the same
 * name on the same subscribed socket; safe at any time, and one request and
 * one join long. With the same ids nothing changes; with a new family or
 * group id the new group is joined, the old one left and the new ids
 * stored. Returns 0, or -1 with *why and errno as genl_channel_open gives
 * them, the channel then as it was and still subscribed to the controller,
 * so that the family's return is seen: a family that is absent is
 * GENL_STEP_REPLY, GENL_REPLY_ERROR, ENOENT ("no such family"), a failed
 * join GENL_STEP_JOIN. Needs about 9 KiB of stack.
 *
 * The recovery a daemon follows, so that it never stays deaf:
 * - after GENL_EVENT_OVERRUN, whatever was lost (the controller's removed
 *   and added notices among it): take what the socket still holds until
 *   GENL_EVENT_TIMEOUT with a time-out of 0, then call genl_channel_rejoin,
 *   then ask the driver for its state again;
 * - after GENL_EVENT_FAMILY_ADDED: genl_channel_rejoin, then ask again;
 * - a request answered ENOENT: the family id is gone; genl_channel_rejoin,
 *   and when that says "no such family", wait for GENL_EVENT_FAMILY_ADDED.
 * Whatever the driver multicast before the join is not on the channel:
 * that is why the state is asked for again.
 */
BEEPERKIT_API int genl_channel_rejoin(genl_channel *channel, genl_open_error *why);

/*
 * Typed reads of one attribute's payload. Each returns 0 and stores the value
 * when the attribute is present and its payload is exactly the type's size;
 * -1 otherwise, *value untouched. errno is never touched.
 */
BEEPERKIT_API int genl_attr_u8(const genl_attr *attr, uint8_t *value);
BEEPERKIT_API int genl_attr_u16(const genl_attr *attr, uint16_t *value);
BEEPERKIT_API int genl_attr_u32(const genl_attr *attr, uint32_t *value);
BEEPERKIT_API int genl_attr_u64(const genl_attr *attr, uint64_t *value);
BEEPERKIT_API int genl_attr_s32(const genl_attr *attr, int32_t *value);
BEEPERKIT_API int genl_attr_s64(const genl_attr *attr, int64_t *value);
/*
 * A zero-terminated string: the payload must hold its zero. Returns the text
 * (inside the payload) or NULL. errno is never touched.
 */
BEEPERKIT_API const char *genl_attr_string(const genl_attr *attr);

/*
 * Static English texts for the enums: never NULL (an unknown value has a
 * text too), never to be freed.
 */
BEEPERKIT_API const char *genl_open_step_text(genl_open_step step);
BEEPERKIT_API const char *genl_reply_reason_text(genl_reply_reason reason);
BEEPERKIT_API const char *genl_event_kind_text(genl_event_kind kind);
BEEPERKIT_API const char *genl_refusal_text(genl_refusal refusal);

/*
 * Words why an open or a rejoin failed, as one line without its newline,
 * into `text` (`size` bytes): "no such family (...)" for a family that is
 * not registered, the group asked for by name when the family lacks it,
 * else the step and its error's text. `family_name` and `group_name` are
 * the names the channel was asked for (either may be NULL; `group_name`
 * NULL: the first group). Returns the length of the whole text, as
 * snprintf does (a result of `size` or more: it was cut); `text` is always
 * terminated when `size` is above 0, and may be NULL when `size` is 0.
 * Nothing is printed; errno is never touched.
 */
BEEPERKIT_API int genl_open_error_text(const genl_open_error *why, const char *family_name,
                                       const char *group_name, char *text, size_t size);

/*
 * Attributes in order, nests by type, and requests built with nests.
 *
 * How the records below grow without breaking a caller built against an
 * older release: a record the library fills for the caller (genl_attr_entry)
 * starts with a `size` that the caller sets to sizeof the record as it was
 * built (GENL_ATTR_ENTRY_INIT does), and the library fills it only that far,
 * so fields added at its end later are never written past an older caller's
 * record. A record the caller only holds for the library (genl_attr_cursor,
 * genl_builder) keeps reserved room, so its size never changes; its fields
 * are the library's to write.
 */

/*
 * The attribute area of one message: the `len` bytes at `msg` hold a
 * message whose nlmsg_len is from 20 (both headers) up to `len`; *area is
 * then what follows the headers, up to nlmsg_len, pointing into `msg`.
 * Returns 0, or -1 with *area {NULL, 0} and errno EPROTO (shorter than its
 * headers, or nlmsg_len past `len`; `msg` NULL) or EMSGSIZE (an area above
 * 65535 bytes, which genl_attr cannot hold). Nothing in the area is read:
 * the cursor or genl_attr_nested reads it.
 */
BEEPERKIT_API int genl_message_attrs(const void *msg, size_t len, genl_attr *area);

/* Where a walk over an attribute area stands; see genl_attr_cursor_init. */
typedef struct genl_attr_cursor {
    const uint8_t *base; /* the area's first byte */
    uint32_t offset;     /* the next attribute's, from base */
    int32_t remaining;   /* bytes of the area from there */
    uint32_t state;      /* 0 walking, 1 at the end, 2 stopped at a malformed attribute */
    uint32_t reserved[3];
} genl_attr_cursor;

/* One attribute as the cursor yields it. */
typedef struct genl_attr_entry {
    uint32_t size;     /* set by the caller: sizeof(genl_attr_entry) */
    uint16_t type;     /* NLA_F_NESTED and NLA_F_NET_BYTEORDER masked off */
    uint16_t flags;    /* those two bits, as sent */
    genl_attr payload; /* in the area, header and padding excluded */
} genl_attr_entry;

/* clang-format off */
#define GENL_ATTR_ENTRY_INIT {sizeof(genl_attr_entry), 0, 0, {NULL, 0}}
/* clang-format on */

/*
 * Starts `cursor` at the first attribute of `area`: a message's area from
 * genl_message_attrs, a nest's payload from a table or from an entry, or
 * any attribute payload given as a genl_attr. The area's bytes stay the
 * caller's and must outlive the walk; an area with data NULL is empty.
 */
BEEPERKIT_API void genl_attr_cursor_init(genl_attr_cursor *cursor, const genl_attr *area);

/*
 * The next attribute of the walk, every one in order, repeated types
 * included. Returns 1 with *entry filled (as far as entry->size says); 0 at
 * the end of the area; -1 with errno EPROTO at an attribute whose length is
 * below 4 or reaches past the area, or at 1 to 3 stray bytes ending it:
 * what the length claims is never read. After 0 or -1 the walk stays where
 * it ended: each later call returns the same, and *entry's type, flags and
 * payload are cleared. -1 with errno EINVAL when entry->size is below the
 * first release's record (a size left unset). errno is touched on -1 only.
 */
BEEPERKIT_API int genl_attr_next(genl_attr_cursor *cursor, genl_attr_entry *entry);

/*
 * A nest's payload read into a table by type, as genl_channel_receive reads
 * a message: table[type] for each type below `table_size` (flag bits masked
 * off, the last of a type winning, payloads pointing into the nest), types
 * at or above it passed over. A nest of a nest is read by calling this on
 * the inner one's payload, from this table or from a cursor's entry. An
 * absent nest ({NULL, 0}) reads as empty.
 * Returns 0, or -1 with the whole table cleared and errno EPROTO (a length
 * below 4 or past the nest, or stray bytes ending it) or EINVAL (`nest`
 * NULL). `table` may be NULL when `table_size` is 0.
 */
BEEPERKIT_API int genl_attr_nested(const genl_attr *nest, genl_attr *table, size_t table_size);

/*
 * A request laid out in the caller's buffer: both headers reserved (the
 * channel writes them when it sends), then attributes and nests in the order
 * they are put, each padded to 4 bytes with zeros. Bounded by the buffer: a
 * call that does not fit returns -1 with errno EMSGSIZE, writes nothing and
 * leaves the builder failed, as does every call after it (the failure is
 * sticky and `error` keeps the first errno), so one check at the end is
 * enough. The buffer stays the caller's and must outlive the builder's use.
 */
typedef struct genl_builder {
    uint8_t *buf;       /* the caller's buffer */
    uint32_t capacity;  /* how many of its bytes the request may take */
    uint32_t len;       /* the request's length so far, both headers included */
    uint32_t open_nest; /* the innermost open nest's offset; 0 when none is open */
    int error;          /* 0 while every call succeeded; else the first failure's errno */
    uint32_t reserved[4];
} genl_builder;

/*
 * Starts a request in the `size` bytes at `buf` (any alignment; of a size
 * above INT32_MAX, INT32_MAX bytes are used). Nothing is written to the
 * buffer yet. Returns 0, or -1 with errno EMSGSIZE when the headers' 20
 * bytes do not fit, EINVAL for `buf` NULL; the builder then failed.
 */
BEEPERKIT_API int genl_builder_init(genl_builder *b, void *buf, size_t size);

/*
 * Puts attribute `type` with the `len` bytes at `data` (NULL when `len` is
 * 0: an empty attribute, a flag). Returns 0, or -1 with errno EMSGSIZE (it
 * does not fit the buffer, or `len` is above 65531, what nla_len holds) or
 * EINVAL (`data` NULL with `len` above 0), or the first failure's errno
 * when the builder failed before; a failed call writes nothing.
 */
BEEPERKIT_API int genl_builder_put(genl_builder *b, uint16_t type, const void *data, size_t len);
/*
 * `text` with its terminating zero, as genl_attr_string reads it; as
 * genl_builder_put (`text` NULL: EINVAL).
 */
BEEPERKIT_API int genl_builder_put_string(genl_builder *b, uint16_t type, const char *text);
/* The value in host order, of exactly its size; as genl_builder_put. */
BEEPERKIT_API int genl_builder_put_u8(genl_builder *b, uint16_t type, uint8_t value);
BEEPERKIT_API int genl_builder_put_u16(genl_builder *b, uint16_t type, uint16_t value);
BEEPERKIT_API int genl_builder_put_u32(genl_builder *b, uint16_t type, uint32_t value);
BEEPERKIT_API int genl_builder_put_u64(genl_builder *b, uint16_t type, uint64_t value);

/*
 * Opens a nest of `type` (sent with NLA_F_NESTED, as the kernel's strict
 * checking asks): what is put until its genl_builder_nest_end goes inside
 * it. Nests go to any depth. Returns the nest's handle, 0 or more, for
 * genl_builder_nest_end; or -1 with errno as genl_builder_put gives it
 * (EMSGSIZE when its header does not fit, or when it would start beyond the
 * 65535 bytes that the nest around it can hold).
 */
BEEPERKIT_API int genl_builder_nest_begin(genl_builder *b, uint16_t type);

/*
 * Closes the nest `nest`, the innermost one open, and writes its length.
 * Returns 0, or -1 with errno EMSGSIZE (the nest is above 65535 bytes, what
 * nla_len holds) or EINVAL (`nest` is not the innermost open nest), the
 * builder then failed; or the first failure's errno when it failed before
 * (a handle of -1 from a failed begin is taken so). A request is sent only
 * with every nest closed.
 */
BEEPERKIT_API int genl_builder_nest_end(genl_builder *b, int nest);

/*
 * Channels for any family: opened without a group, several groups by name,
 * where each datagram came from, requests built in the caller's buffer with
 * the kernel's words on a refusal, and dumps.
 *
 * Their records grow as the records above do: genl_receive_info and
 * genl_ack, which the library fills, start with the caller's `size` and are
 * filled only that far; genl_group_set and genl_dump, which the caller holds
 * for the library, keep reserved room.
 */

/*
 * Opens a channel to `family_name` (1 to 15 characters) as genl_channel_open
 * does, but joins none of its groups: group_id 0 and group_name "". The
 * subscribed socket still follows the controller's notices, so a reload of
 * the family is seen; requests and dumps go over the request socket; groups
 * are joined by name with genl_channel_join_group. A family without any
 * group opens so. Returns 0, or -1 with *why and errno as genl_channel_open
 * gives them (never GENL_STEP_GROUP or GENL_STEP_JOIN). Needs about 9 KiB of
 * stack.
 */
BEEPERKIT_API int genl_channel_open_family(genl_channel *channel, const char *family_name,
                                           genl_open_error *why);

/* How many groups a genl_group_set holds. */
#define GENL_GROUP_SET_MAX 8

/*
 * The groups a channel joined by name beyond its own: the caller's to hold,
 * the library's to write. Start every set with GENL_GROUP_SET_INIT. An id of
 * 0 is a group that a rejoin could not find again (it is tried again on the
 * next rejoin).
 */
typedef struct genl_group_set {
    uint32_t count;
    uint32_t ids[GENL_GROUP_SET_MAX];
    char names[GENL_GROUP_SET_MAX][GENL_NAMSIZ];
    uint32_t reserved[8];
} genl_group_set;

/* clang-format off */
#define GENL_GROUP_SET_INIT {0, {0}, {{0}}, {0}}
/* clang-format on */

/*
 * Joins the channel's family's group `group_name` (1 to 15 characters) on
 * the subscribed socket and records it in `set`: one controller request and
 * one join. Joining a group already in the set, or the channel's own group,
 * changes nothing and returns 0. Returns 0, or -1 with *why and errno:
 * GENL_STEP_ARGUMENT EINVAL for a bad name, ENOSPC when the set is full;
 * GENL_STEP_GROUP ENOENT when the family has no such group; GENL_STEP_JOIN
 * with the join's errno (EPERM: the group admits only CAP_NET_ADMIN); or a
 * step of the request as genl_channel_rejoin gives it. The set is changed
 * only on success. `why` may be NULL. Needs about 9 KiB of stack.
 */
BEEPERKIT_API int genl_channel_join_group(genl_channel *channel, genl_group_set *set,
                                          const char *group_name, genl_open_error *why);

/*
 * Leaves the group `group_name` of `set` and takes it out of the set.
 * Returns 0, or -1 with errno ENOENT when the set does not hold it, or the
 * leave's errno (the set then unchanged). The controller's group stays
 * joined whatever is left: it carries the channel's notices.
 */
BEEPERKIT_API int genl_channel_leave_group(genl_channel *channel, genl_group_set *set,
                                           const char *group_name);

/*
 * genl_channel_rejoin for a channel with a set of groups: the family
 * resolved again (one request), the channel's own group (if it has one)
 * joined again as genl_channel_rejoin does, then every group of the set by
 * its name, the new ids stored and the old memberships left. Returns 0, or
 * -1 with *why and errno of the first failure; groups that could be joined
 * are joined all the same, and a group the family no longer has is kept by
 * name with id 0 (GENL_STEP_GROUP, ENOENT), for a later rejoin. `set` may be
 * NULL. Needs about 9 KiB of stack.
 */
BEEPERKIT_API int genl_channel_rejoin_groups(genl_channel *channel, genl_group_set *set,
                                             genl_open_error *why);

/*
 * The name of the group `group_id` as the channel knows it: the channel's
 * own group, a group of `set` (which may be NULL), or "notify" for the
 * controller's group; NULL for 0 or any other id. Points into the channel,
 * the set or static text.
 */
BEEPERKIT_API const char *genl_group_set_name(const genl_group_set *set,
                                              const genl_channel *channel, uint32_t group_id);

/* genl_receive_info.flags, asked by the caller. */
#define GENL_RECEIVE_ALL_NOTICES 0x1u /* every controller notice: GENL_EVENT_CONTROLLER_NOTICE */

/*
 * Where a received datagram came from. The caller sets `size` (sizeof the
 * record) and `flags`; the rest is filled, as far as `size` reaches.
 */
typedef struct genl_receive_info {
    uint32_t size;
    uint32_t flags;      /* GENL_RECEIVE_ALL_NOTICES, or 0; read, never written */
    uint32_t group_id;   /* the multicast group it came on; 0: sent to the channel alone */
    uint16_t nlmsg_type; /* its first message's header (0 when none was taken) */
    uint16_t nlmsg_flags;
    uint32_t nlmsg_seq;
    uint32_t sender_port; /* the sender's port id: 0 for the kernel */
} genl_receive_info;

/*
 * genl_channel_receive, saying where the datagram came from: the same
 * outcomes, table and errno, and *info (which may be NULL) filled for every
 * datagram taken (zeroed when none was). With GENL_RECEIVE_ALL_NOTICES in
 * info->flags, a controller notice that genl_channel_receive passes over
 * (another family's, a group's) ends the wait as GENL_EVENT_CONTROLLER_NOTICE:
 * its command in `command`, the family id it names (or 0) in `family_id`,
 * its attributes in the table by CTRL_ATTR_* type. The group comes from
 * NETLINK_PKTINFO, which genl_channel_open_family and genl_channel_join_group
 * turn on; on a channel that genl_channel_open opened, the first datagram
 * turns it on, and its own group is taken from the sender's address (exact
 * for the groups 1 to 32, which the controller's is, and for the channel's
 * own group). A queued datagram costs one system call.
 */
BEEPERKIT_API int genl_channel_receive_from(genl_channel *channel, int64_t timeout_us, void *buf,
                                            size_t buf_size, genl_attr *attrs,
                                            size_t attr_table_size, genl_event *event,
                                            genl_receive_info *info);

/* genl_ack.flags: what the kernel said beyond the error. */
#define GENL_ACK_MESSAGE 0x1u      /* `message` holds its text */
#define GENL_ACK_OFFSET 0x2u       /* `offset` names the attribute it refused */
#define GENL_ACK_MISSING_TYPE 0x4u /* `missing_type` names an attribute it needed */
#define GENL_ACK_MISSING_NEST 0x8u /* `missing_nest` is the nest that lacks it */

/*
 * The kernel's extended acknowledgement of a request. The caller sets
 * `size` (sizeof the record); the rest is filled as far as `size` reaches.
 */
typedef struct genl_ack {
    uint32_t size;
    int32_t error;         /* the answer's errno: 0, or what the call's errno holds */
    uint32_t flags;        /* GENL_ACK_* */
    uint32_t offset;       /* the refused attribute, in bytes from the request's first */
    const char *message;   /* the kernel's text, terminated, inside `buf`; or NULL */
    uint32_t missing_type; /* an attribute type the request lacks */
    uint32_t missing_nest; /* the nest that lacks it, as `offset` counts; 0: the top */
} genl_ack;

/*
 * genl_channel_request with the request built by the caller (see
 * genl_builder): its attributes, nests among them, are sent as built, with
 * the headers of `command` to the channel's family (the builder's buffer
 * holds the request as sent). `buf` takes the answer; it may be the
 * builder's own buffer, as the request is sent before the answer comes.
 * Returns and fills as genl_channel_request does; -1 also with the
 * builder's first failure's errno (EMSGSIZE: it did not fit), EINVAL for a
 * nest left open or a NULL builder.
 *
 * With `ack`, the request socket is asked for the kernel's extended
 * acknowledgement (one setsockopt more) and *ack is filled after every
 * answer: its error (0 after success), and where the kernel gave them the
 * text of its refusal (pointing into `buf`, valid while `buf` is), the
 * offset of the attribute it refused and the attribute it missed. An answer
 * that does not fit `buf` whole loses its words, not its error. NULL: the
 * cost of genl_channel_request.
 */
BEEPERKIT_API int genl_channel_request_built(genl_channel *channel, uint8_t command,
                                             genl_builder *request, int64_t timeout_us, void *buf,
                                             size_t buf_size, genl_attr *attrs,
                                             size_t attr_table_size, genl_event *event,
                                             genl_ack *ack);

/*
 * A buffer of this many bytes takes any dump datagram whole: the kernel
 * builds them up to the largest receive the socket has seen, capped at 32 KiB,
 * and never below a page (8 KiB at most).
 */
#define GENL_DUMP_DATAGRAM_MAX 32768

/*
 * A dump in progress: the caller's to hold, the library's to write, apart
 * from the fields below that the caller reads.
 */
typedef struct genl_dump {
    const uint8_t *message; /* after genl_dump_next returned 1: the message, in `buf` */
    uint32_t message_len;   /* its nlmsg_len */
    int32_t error;          /* after -1: the errno */
    uint8_t interrupted;    /* 1 once a message said NLM_F_DUMP_INTR: the answer may be
                               inconsistent, as the family changed during it; ask again */
    uint8_t state;          /* the library's */
    uint16_t family_id;
    uint32_t seq;
    int sock;
    uint32_t port;
    uint8_t *buf;
    size_t buf_size;
    size_t received; /* bytes of the datagram in `buf` */
    size_t at;       /* where its next message starts */
    uint32_t reserved[8];
} genl_dump;

/*
 * Asks the channel's family for the dump of `command` over the request
 * socket (NLM_F_DUMP; the subscribed socket is never touched), with the
 * attributes built in `request` (NULL: none; sent from its own buffer).
 * `buf` (`buf_size` bytes, 4-byte aligned; GENL_DUMP_DATAGRAM_MAX takes any
 * datagram, a page is enough when every dump on the socket uses that size)
 * takes each datagram of the answer (and the request without attributes
 * while it is sent); it must outlive the dump. Returns 0 (nothing is
 * received yet), or -1 with errno: EMSGSIZE for a request larger than
 * `buf_size`, the builder's first failure's errno (EINVAL for a nest left
 * open), EBADF for a closed channel, the send's errno. A dump not read to
 * its end keeps the request socket busy for the family's next dump
 * (EBUSY): read it through, or end it with genl_dump_abandon. No request
 * goes over the channel while its dump is read: the request would take the
 * dump's datagrams as not its answer, and drop them.
 */
BEEPERKIT_API int genl_dump_begin(genl_dump *dump, genl_channel *channel, uint8_t command,
                                  genl_builder *request, void *buf, size_t buf_size);

/*
 * The next message of the dump: 1, with dump->message, dump->message_len and
 * the message decoded as genl_channel_request decodes a reply (the table by
 * type, *event of kind GENL_EVENT_MESSAGE); 0 at NLMSG_DONE; -1 with errno
 * (also in dump->error): an NLMSG_ERROR in the dump or an error in its
 * NLMSG_DONE gives its errno, ETIMEDOUT when a datagram did not come within
 * `timeout_us` microseconds (negative: for ever; the wait is for each
 * datagram), EMSGSIZE for a datagram larger than `buf`, EPROTO for a message
 * cut, malformed or of another family, or the receive's errno. After 0 or -1
 * the dump is over: the table is cleared and *event of kind
 * GENL_EVENT_FAILED (after -1) or GENL_EVENT_TIMEOUT (after 0, length 0),
 * and every later call returns the same. dump->interrupted is set whenever a
 * message of the dump said NLM_F_DUMP_INTR. Datagrams that are not this
 * dump's (a late answer to an earlier request) are dropped. One receive per
 * datagram that is already queued, as the kernel keeps the next one ready.
 */
BEEPERKIT_API int genl_dump_next(genl_dump *dump, int64_t timeout_us, genl_attr *attrs,
                                 size_t attr_table_size, genl_event *event);

/*
 * Ends a dump before its NLMSG_DONE: the rest of it is received and dropped,
 * each datagram waited for up to `timeout_us` microseconds. Returns 0 (also
 * for a dump that was over), or -1 with errno as genl_dump_next gives it for
 * a datagram that did not come or could not be read. The dump is over
 * afterwards either way.
 */
BEEPERKIT_API int genl_dump_abandon(genl_dump *dump, int64_t timeout_us);

#ifdef __cplusplus
}
#endif

#endif
