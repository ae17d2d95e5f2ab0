/* SPDX-License-Identifier: MIT OR GPL-2.0 */
/*
 * What the model beeper driver shows the world, shared by the module (C,
 * kernel) and the board's programs (C++): its names, its sysfs files and its
 * generic netlink protocol. Every number here is a fixed part of that protocol.
 */
#ifndef BEEPER_MODEL_H
#define BEEPER_MODEL_H

#define BEEPER_MODEL_MODULE "beeper_model"
#define BEEPER_MODEL_DEVICE_NAME "beeperkit model beeper"
#define BEEPER_FAMILY_NAME "beeper"
#define BEEPER_GROUP_NAME "volume"

/*
 * The EV_SND code whose value is the new volume level. It is this driver's
 * own: input-event-codes.h defines no such sound (SND_MAX is 7, and 3 is
 * unassigned), so no other driver gives it a meaning.
 */
#define BEEPER_MODEL_VOLUME_CODE 3

/* Operations that many_ops=1 registers (two otherwise: GET_VOLUME and GET_CHANGES). */
#define BEEPER_MANY_OPS 12

/*
 * The test parameters' bounds (the module refuses values beyond them):
 * get_delay_ms, GET_VOLUME's interruptible sleep; group_pad, the spare
 * groups before "volume"; get_error takes 0 to the kernel's MAX_ERRNO (4095).
 */
#define BEEPER_MODEL_MAX_GET_DELAY_MS 60000
#define BEEPER_MODEL_MAX_GROUP_PAD 4
#define BEEPER_MODEL_PARAMS_DIR "/sys/module/" BEEPER_MODEL_MODULE "/parameters"

/*
 * The platform device's sysfs files:
 *   volume   the level, decimal and a newline; writing a decimal level sets it
 *   dropped  changes never published: their sequence numbers are missing from
 *            the group, and no listener was told by ENOBUFS (see below)
 */
#define BEEPER_MODEL_SYSFS_DIR "/sys/bus/platform/devices/" BEEPER_MODEL_MODULE
#define BEEPER_MODEL_VOLUME_PATH BEEPER_MODEL_SYSFS_DIR "/volume"
#define BEEPER_MODEL_DROPPED_PATH BEEPER_MODEL_SYSFS_DIR "/dropped"

/*
 * Changes waiting to be published. A change is numbered when it is made and
 * published later, in order, from process context; one made while this many
 * wait, or whose message cannot be allocated, is dropped: counted in
 * "dropped" and logged. A listener then sees a gap in the sequence numbers
 * that no ENOBUFS explains (ENOBUFS reports only its own socket's overrun).
 */
#define BEEPER_MODEL_QUEUE_LEN 256

/* Messages that the work item sends in one run before it queues itself again. */
#define BEEPER_MODEL_PUBLISH_BATCH 32

/*
 * The changes that GET_CHANGES dumps: the last this many, published or not
 * (a change dropped from the queue is kept here all the same).
 */
#define BEEPER_MODEL_HISTORY_LEN 128

/* The room for an origin's detail, its zero included (the kernel's TASK_COMM_LEN). */
#define BEEPER_MODEL_DETAIL_SIZE 16

enum beeper_cmd {
	BEEPER_CMD_UNSPEC,
	BEEPER_CMD_VOLUME, /* multicast on each change; also GET's reply */
	BEEPER_CMD_GET_VOLUME, /* unicast request, no attributes: the current level */
	/*
	 * Dump request (NLM_F_DUMP), no attributes: the kept changes, oldest
	 * first, one BEEPER_CMD_VOLUME message each, over as many datagrams as
	 * they need. A message made after a change moved the history during
	 * the dump (and the NLMSG_DONE then) carries NLM_F_DUMP_INTR.
	 */
	BEEPER_CMD_GET_CHANGES,
	BEEPER_CMD_RESERVED, /* 4 and on: only with many_ops, answer EOPNOTSUPP */
};

/* A BEEPER_CMD_VOLUME message holds these four, in this order. */
enum beeper_attr {
	BEEPER_ATTR_UNSPEC,
	BEEPER_ATTR_LEVEL, /* s32 */
	BEEPER_ATTR_SOURCE, /* u32, enum beeper_source */
	BEEPER_ATTR_SEQUENCE, /* u32: 1 for the first change, one more for each */
	BEEPER_ATTR_ORIGIN, /* nest (NLA_F_NESTED) of enum beeper_origin_attr */
	__BEEPER_ATTR_MAX,
};

#define BEEPER_ATTR_MAX (__BEEPER_ATTR_MAX - 1)

/* Where a change came from: BEEPER_ATTR_ORIGIN holds these two, in this order. */
enum beeper_origin_attr {
	BEEPER_ORIGIN_UNSPEC,
	BEEPER_ORIGIN_KIND, /* u32, enum beeper_source: the same as BEEPER_ATTR_SOURCE */
	/*
	 * string: the command name of the program whose write made the change
	 * (to the event node or to "volume"), as the kernel keeps it: at most
	 * BEEPER_MODEL_DETAIL_SIZE - 1 bytes; "" before any change
	 */
	BEEPER_ORIGIN_DETAIL,
	__BEEPER_ORIGIN_MAX,
};

#define BEEPER_ORIGIN_MAX (__BEEPER_ORIGIN_MAX - 1)

enum beeper_source {
	BEEPER_SOURCE_NONE, /* GET's reply before any change */
	BEEPER_SOURCE_EVENT, /* an EV_SND BEEPER_MODEL_VOLUME_CODE event */
	BEEPER_SOURCE_SYSFS, /* a write to the volume attribute */
};

#endif
