/* SPDX-License-Identifier: MIT OR GPL-2.0 */
/*
 * What the model beeper driver shows the world, shared by the module (C,
 * kernel) and the board's programs (C++): its names and its generic netlink
 * protocol. Every number here is a fixed part of that protocol.
 */
#ifndef BEEPER_MODEL_H
#define BEEPER_MODEL_H

#define BEEPER_MODEL_MODULE "beeper_model"
#define BEEPER_MODEL_DEVICE_NAME "beeperkit model beeper"
#define BEEPER_FAMILY_NAME "beeper"
#define BEEPER_GROUP_NAME "volume"
#define BEEPER_VOLUME_CODE 3
/* Operations that many_ops=1 registers (one otherwise). */
#define BEEPER_MANY_OPS 12

enum beeper_cmd {
	BEEPER_CMD_UNSPEC,
	BEEPER_CMD_VOLUME, /* multicast on each change; also GET's reply */
	BEEPER_CMD_GET_VOLUME, /* unicast request: the current level */
	BEEPER_CMD_RESERVED, /* 3 and on: only with many_ops, answer EOPNOTSUPP */
};

/* A BEEPER_CMD_VOLUME message holds these three, in this order. */
enum beeper_attr {
	BEEPER_ATTR_UNSPEC,
	BEEPER_ATTR_LEVEL, /* s32 */
	BEEPER_ATTR_SOURCE, /* u32, enum beeper_source */
	BEEPER_ATTR_SEQUENCE, /* u32: 1 for the first change, one more for each */
	__BEEPER_ATTR_MAX,
};
#define BEEPER_ATTR_MAX (__BEEPER_ATTR_MAX - 1)

enum beeper_source {
	BEEPER_SOURCE_NONE, /* GET's reply before any change */
	BEEPER_SOURCE_EVENT, /* an EV_SND code 3 event */
	BEEPER_SOURCE_SYSFS, /* a write to the volume attribute */
};

#endif
