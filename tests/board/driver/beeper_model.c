// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * beeper_model: a model of a PWM beeper driver, for the emulated board.
 *
 * It registers an input device that takes EV_SND code 3 as its new volume
 * level, shows the level as the sysfs attribute "volume", and publishes every
 * change on the multicast group of its generic netlink family "beeper": one
 * BEEPER_CMD_VOLUME message with the level, where the change came from and a
 * sequence number, in that order. No hardware is driven.
 *
 * many_ops=1 registers a dozen operations instead of one, so that the
 * controller's reply for the family grows past 276 bytes. The protocol's
 * numbers are in beeper_model.h.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/device.h>
#include <linux/input.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/sysfs.h>
#include <net/genetlink.h>

#include "beeper_model.h"

static bool many_ops;
module_param(many_ops, bool, 0444);
MODULE_PARM_DESC(many_ops, "register a dozen operations (a controller reply above 276 bytes)");

static struct input_dev *beeper_input;
/* The level, the last change's source and sequence; the lock also keeps
 * the messages in sequence order. */
static DEFINE_SPINLOCK(beeper_lock);
static s32 beeper_level;
static u32 beeper_source;
static u32 beeper_sequence;

static struct genl_family beeper_family;

static int beeper_fill(struct sk_buff *skb, u32 portid, u32 seq, s32 level, u32 source,
		       u32 sequence)
{
	void *hdr = genlmsg_put(skb, portid, seq, &beeper_family, 0, BEEPER_CMD_VOLUME);

	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_s32(skb, BEEPER_ATTR_LEVEL, level) ||
	    nla_put_u32(skb, BEEPER_ATTR_SOURCE, source) ||
	    nla_put_u32(skb, BEEPER_ATTR_SEQUENCE, sequence)) {
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(skb, hdr);
	return 0;
}

/* Called with beeper_lock held, so in atomic context. */
static void beeper_notify(s32 level, u32 source, u32 sequence)
{
	struct sk_buff *skb = genlmsg_new(3 * nla_total_size(sizeof(u32)), GFP_ATOMIC);

	if (!skb)
		return;
	if (beeper_fill(skb, 0, 0, level, source, sequence)) {
		nlmsg_free(skb);
		return;
	}
	/* No listener (-ESRCH) or a full receive queue (-ENOBUFS, which the
	 * listener is told of) changes nothing here. */
	genlmsg_multicast(&beeper_family, skb, 0, 0, GFP_ATOMIC);
}

static void beeper_set_level(s32 level, u32 source)
{
	unsigned long flags;
	u32 sequence;

	spin_lock_irqsave(&beeper_lock, flags);
	beeper_level = level;
	beeper_source = source;
	sequence = ++beeper_sequence;
	beeper_notify(level, source, sequence);
	spin_unlock_irqrestore(&beeper_lock, flags);

	pr_info_ratelimited("volume %d from %s, message %u\n", level,
			    source == BEEPER_SOURCE_EVENT ? "event" : "sysfs", sequence);
}

/* The input core calls this under its event lock, interrupts off. */
static int beeper_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	if (type != EV_SND)
		return -EINVAL;
	switch (code) {
	case BEEPER_VOLUME_CODE:
		beeper_set_level(value, BEEPER_SOURCE_EVENT);
		return 0;
	case SND_BELL:
	case SND_TONE:
		return 0; /* a real beeper would sound; the model has nothing to drive */
	default:
		return -EINVAL;
	}
}

static ssize_t volume_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	unsigned long flags;
	s32 level;

	spin_lock_irqsave(&beeper_lock, flags);
	level = beeper_level;
	spin_unlock_irqrestore(&beeper_lock, flags);
	return sysfs_emit(buf, "%d\n", level);
}

static ssize_t volume_store(struct device *dev, struct device_attribute *attr, const char *buf,
			    size_t count)
{
	s32 level;
	int error = kstrtos32(buf, 10, &level);

	if (error)
		return error;
	beeper_set_level(level, BEEPER_SOURCE_SYSFS);
	return count;
}
static DEVICE_ATTR_RW(volume);

static struct attribute *beeper_attrs[] = {
	&dev_attr_volume.attr,
	NULL,
};
ATTRIBUTE_GROUPS(beeper);

static int beeper_get_volume(struct sk_buff *skb, struct genl_info *info)
{
	struct sk_buff *reply = genlmsg_new(3 * nla_total_size(sizeof(u32)), GFP_KERNEL);
	unsigned long flags;
	s32 level;
	u32 source, sequence;
	int error;

	if (!reply)
		return -ENOMEM;
	spin_lock_irqsave(&beeper_lock, flags);
	level = beeper_level;
	source = beeper_source;
	sequence = beeper_sequence;
	spin_unlock_irqrestore(&beeper_lock, flags);
	error = beeper_fill(reply, info->snd_portid, info->snd_seq, level, source, sequence);
	if (error) {
		nlmsg_free(reply);
		return error;
	}
	return genlmsg_reply(reply, info);
}

static int beeper_reserved(struct sk_buff *skb, struct genl_info *info)
{
	return -EOPNOTSUPP;
}

static const struct genl_small_ops beeper_ops[BEEPER_MANY_OPS] = {
	{ .cmd = BEEPER_CMD_GET_VOLUME, .doit = beeper_get_volume },
	{ .cmd = BEEPER_CMD_RESERVED + 0, .doit = beeper_reserved },
	{ .cmd = BEEPER_CMD_RESERVED + 1, .doit = beeper_reserved },
	{ .cmd = BEEPER_CMD_RESERVED + 2, .doit = beeper_reserved },
	{ .cmd = BEEPER_CMD_RESERVED + 3, .doit = beeper_reserved },
	{ .cmd = BEEPER_CMD_RESERVED + 4, .doit = beeper_reserved },
	{ .cmd = BEEPER_CMD_RESERVED + 5, .doit = beeper_reserved },
	{ .cmd = BEEPER_CMD_RESERVED + 6, .doit = beeper_reserved },
	{ .cmd = BEEPER_CMD_RESERVED + 7, .doit = beeper_reserved },
	{ .cmd = BEEPER_CMD_RESERVED + 8, .doit = beeper_reserved },
	{ .cmd = BEEPER_CMD_RESERVED + 9, .doit = beeper_reserved },
	{ .cmd = BEEPER_CMD_RESERVED + 10, .doit = beeper_reserved },
};

static const struct nla_policy beeper_policy[BEEPER_ATTR_MAX + 1] = {
	[BEEPER_ATTR_LEVEL] = { .type = NLA_S32 },
	[BEEPER_ATTR_SOURCE] = { .type = NLA_U32 },
	[BEEPER_ATTR_SEQUENCE] = { .type = NLA_U32 },
};

static const struct genl_multicast_group beeper_groups_mc[] = {
	{ .name = BEEPER_GROUP_NAME },
};

static struct genl_family beeper_family = {
	.name = BEEPER_FAMILY_NAME,
	.version = 1,
	.maxattr = BEEPER_ATTR_MAX,
	.policy = beeper_policy,
	.module = THIS_MODULE,
	.small_ops = beeper_ops,
	.mcgrps = beeper_groups_mc,
	.n_mcgrps = ARRAY_SIZE(beeper_groups_mc),
};

static int __init beeper_init(void)
{
	int error;

	beeper_family.n_small_ops = many_ops ? BEEPER_MANY_OPS : 1;
	error = genl_register_family(&beeper_family);
	if (error)
		return error;

	beeper_input = input_allocate_device();
	if (!beeper_input) {
		error = -ENOMEM;
		goto unregister_family;
	}
	beeper_input->name = BEEPER_MODEL_DEVICE_NAME;
	beeper_input->phys = "beeper_model/input0";
	beeper_input->id.bustype = BUS_HOST;
	beeper_input->id.vendor = 0x0bee;
	beeper_input->id.product = 0x0002;
	beeper_input->id.version = 1;
	input_set_capability(beeper_input, EV_SND, BEEPER_VOLUME_CODE);
	input_set_capability(beeper_input, EV_SND, SND_TONE);
	input_set_capability(beeper_input, EV_SND, SND_BELL);
	beeper_input->event = beeper_event;
	beeper_input->dev.groups = beeper_groups;
	error = input_register_device(beeper_input);
	if (error)
		goto free_input;

	pr_info("%s ready: family %s, group %s, %u operation%s\n", dev_name(&beeper_input->dev),
		BEEPER_FAMILY_NAME, BEEPER_GROUP_NAME, beeper_family.n_small_ops,
		beeper_family.n_small_ops == 1 ? "" : "s");
	return 0;

free_input:
	input_free_device(beeper_input);
unregister_family:
	genl_unregister_family(&beeper_family);
	return error;
}

static void __exit beeper_exit(void)
{
	/* The device first: no event can start a message once the family is gone. */
	input_unregister_device(beeper_input);
	genl_unregister_family(&beeper_family);
}

module_init(beeper_init);
module_exit(beeper_exit);

MODULE_DESCRIPTION("Model PWM beeper: EV_SND code 3 sets the volume, told by generic netlink");
MODULE_AUTHOR("beeperkit");
MODULE_LICENSE("Dual MIT/GPL");
