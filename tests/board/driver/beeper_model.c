// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * beeper_model: a model of a PWM beeper driver, for the emulated board.
 *
 * The module creates a platform device "beeper_model" and binds to it. The
 * device registers an input device that takes EV_SND BEEPER_MODEL_VOLUME_CODE
 * as its new volume level, shows the level as its sysfs attribute "volume",
 * and publishes every change on the multicast group of the generic netlink
 * family "beeper": one BEEPER_CMD_VOLUME message with the level, where the
 * change came from, a sequence number and a nest of where it came from in
 * more detail (the kind again, and the writer's command name), in that order.
 * It keeps the last BEEPER_MODEL_HISTORY_LEN changes, which GET_CHANGES
 * dumps. No hardware is driven.
 *
 * A change is made and numbered under the device's lock, in the event
 * handler (which the input core calls under its event lock, interrupts off)
 * or in the sysfs store; its message is built and sent later, in order, by a
 * work item, a batch at a time. "dropped" counts the changes numbered but
 * never sent: made while the queue was full, or whose message could not be
 * built, whether or not anyone listened then; it is the driver's own loss,
 * the same for every listener. A change published while nobody listens is
 * not dropped: nobody could miss it. The input core's replays of its sound
 * state are no changes (see beeper_is_replay_locked()).
 *
 * Parameters for the board's tests, all off by default:
 *   many_ops=1       a dozen operations instead of two, so that the
 *                    controller's reply for the family grows past 276 bytes;
 *   get_delay_ms=N   GET_VOLUME first sleeps N ms, interruptibly, as a driver
 *                    waiting on its hardware would; a signal that cuts the
 *                    sleep ends the request with -EINTR, which the netlink
 *                    core answers with nothing at all;
 *   get_error=E      GET_VOLUME answers -E (after the delay) instead of the
 *                    level, E from 1 to MAX_ERRNO; both can be changed while
 *                    loaded, in /sys/module/beeper_model/parameters/;
 *   group_pad=N      N spare multicast groups registered before "volume", so
 *                    that a load with another N gives "volume" another group
 *                    id, its name unchanged.
 *   hold_messages=1  the work item leaves changes queued (the queue fills and
 *                    drops) until it is cleared; unloading still sends them;
 *   fail_messages=N  the next N messages fail as if they could not be
 *                    allocated: a real allocation failure cannot be had on
 *                    demand. Both can be changed while loaded.
 * The protocol's numbers are in beeper_model.h.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/bitops.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/input.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/ratelimit.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <linux/workqueue.h>
#include <net/genetlink.h>

#include "beeper_model.h"

static bool many_ops;
module_param(many_ops, bool, 0444);
MODULE_PARM_DESC(many_ops, "register a dozen operations (a controller reply above 276 bytes)");

static int beeper_param_set_ms(const char *val, const struct kernel_param *kp)
{
	return param_set_uint_minmax(val, kp, 0, BEEPER_MODEL_MAX_GET_DELAY_MS);
}

static int beeper_param_set_errno(const char *val, const struct kernel_param *kp)
{
	return param_set_uint_minmax(val, kp, 0, MAX_ERRNO);
}

static int beeper_param_set_pad(const char *val, const struct kernel_param *kp)
{
	return param_set_uint_minmax(val, kp, 0, BEEPER_MODEL_MAX_GROUP_PAD);
}

static const struct kernel_param_ops beeper_ms_ops = {
	.set = beeper_param_set_ms,
	.get = param_get_uint,
};

static const struct kernel_param_ops beeper_errno_ops = {
	.set = beeper_param_set_errno,
	.get = param_get_uint,
};

static const struct kernel_param_ops beeper_pad_ops = {
	.set = beeper_param_set_pad,
	.get = param_get_uint,
};

/* Read with READ_ONCE(): sysfs may change them while a request runs. */
static unsigned int get_delay_ms;
module_param_cb(get_delay_ms, &beeper_ms_ops, &get_delay_ms, 0644);
MODULE_PARM_DESC(get_delay_ms, "GET_VOLUME sleeps this long first, interruptibly (ms, 0-60000)");

static unsigned int get_error;
module_param_cb(get_error, &beeper_errno_ops, &get_error, 0644);
MODULE_PARM_DESC(get_error, "GET_VOLUME answers this errno instead of the level (0: none)");

static unsigned int group_pad;
module_param_cb(group_pad, &beeper_pad_ops, &group_pad, 0444);
MODULE_PARM_DESC(group_pad, "spare multicast groups registered before \"volume\" (0-4)");

static int beeper_param_set_hold(const char *val, const struct kernel_param *kp);

static const struct kernel_param_ops beeper_hold_ops = {
	.set = beeper_param_set_hold,
	.get = param_get_bool,
};

static bool hold_messages;
module_param_cb(hold_messages, &beeper_hold_ops, &hold_messages, 0644);
MODULE_PARM_DESC(hold_messages,
		 "changes wait in the queue until this is cleared or the module unloaded");

static unsigned int fail_messages;
module_param(fail_messages, uint, 0644);
MODULE_PARM_DESC(fail_messages, "this many messages fail as if their allocation had (then 0)");

/*
 * The family's groups: group_pad spare ones, then "volume", whose index in
 * the family is then group_pad. Nothing is ever sent to a spare group.
 */
static const struct genl_multicast_group beeper_groups_mc[] = {
	[0] = { .name = "spare0" },
	[1] = { .name = "spare1" },
	[2] = { .name = "spare2" },
	[3] = { .name = "spare3" },
	[BEEPER_MODEL_MAX_GROUP_PAD] = { .name = BEEPER_GROUP_NAME },
};

static_assert(ARRAY_SIZE(beeper_groups_mc) == BEEPER_MODEL_MAX_GROUP_PAD + 1);

/* The index of "volume" among the family's groups; set before registration. */
static unsigned int beeper_volume_group;

/* One change as it is published. */
struct beeper_change {
	s32 level;
	u32 source;
	u32 sequence;
	char detail[BEEPER_MODEL_DETAIL_SIZE];
};

struct beeper_model {
	struct device *dev;
	struct input_dev *input;
	struct work_struct publish_work;
	struct ratelimit_state drop_log;

	/*
	 * Guards everything below; taken inside the input core's event lock,
	 * interrupts off, so elsewhere with spin_lock_irq().
	 */
	spinlock_t lock;
	s32 level;
	u32 sequence;
	/* Whether the input core's calls are replays (see beeper_is_replay_locked()). */
	bool sleeping;
	bool uninhibiting;
	/* Changes not yet published: a ring of `queued` from `head`. */
	unsigned int head;
	unsigned int queued;
	struct beeper_change queue[BEEPER_MODEL_QUEUE_LEN];
	/*
	 * The last `kept` changes, published or not: the one numbered n at
	 * n % BEEPER_MODEL_HISTORY_LEN (the numbers wrap at a multiple of it).
	 * `generation` counts the changes that moved it, never 0, so that a
	 * dump sees it move (netlink takes a zero as "not yet seen").
	 */
	unsigned int kept;
	unsigned int generation;
	struct beeper_change history[BEEPER_MODEL_HISTORY_LEN];
	/* Changes numbered but never published, and those of them not yet logged. */
	unsigned long dropped;
	unsigned int dropped_unlogged;
};

static struct genl_family beeper_family;

/*
 * The device that the family's GET answers for, or NULL. Set and cleared
 * under genl_lock(), which the family's handlers run under.
 */
static struct beeper_model *beeper_answering;

static int beeper_param_set_hold(const char *val, const struct kernel_param *kp)
{
	int error = param_set_bool(val, kp);

	if (error || hold_messages)
		return error;
	/* Released: what waited goes out now. */
	genl_lock();
	if (beeper_answering)
		schedule_work(&beeper_answering->publish_work);
	genl_unlock();
	return 0;
}

/*
 * Puts the message of a change into skb, all but its end: the generic
 * header that genlmsg_end() takes, or NULL (nothing left in skb) when it
 * does not fit.
 */
static void *beeper_put(struct sk_buff *skb, u32 portid, u32 seq, int flags,
			const struct beeper_change *change)
{
	void *hdr = genlmsg_put(skb, portid, seq, &beeper_family, flags, BEEPER_CMD_VOLUME);
	struct nlattr *origin;

	if (!hdr)
		return NULL;
	if (nla_put_s32(skb, BEEPER_ATTR_LEVEL, change->level) ||
	    nla_put_u32(skb, BEEPER_ATTR_SOURCE, change->source) ||
	    nla_put_u32(skb, BEEPER_ATTR_SEQUENCE, change->sequence))
		goto cancel;
	origin = nla_nest_start(skb, BEEPER_ATTR_ORIGIN);
	if (!origin)
		goto cancel;
	if (nla_put_u32(skb, BEEPER_ORIGIN_KIND, change->source) ||
	    nla_put_string(skb, BEEPER_ORIGIN_DETAIL, change->detail))
		goto cancel;
	nla_nest_end(skb, origin);
	return hdr;
cancel:
	genlmsg_cancel(skb, hdr);
	return NULL;
}

static int beeper_fill(struct sk_buff *skb, u32 portid, u32 seq, const struct beeper_change *change)
{
	void *hdr = beeper_put(skb, portid, seq, 0, change);

	if (!hdr)
		return -EMSGSIZE;
	genlmsg_end(skb, hdr);
	return 0;
}

static struct sk_buff *beeper_new_message(void)
{
	size_t origin = nla_total_size(sizeof(u32)) + nla_total_size(BEEPER_MODEL_DETAIL_SIZE);

	return genlmsg_new(3 * nla_total_size(sizeof(u32)) + nla_total_size(origin), GFP_KERNEL);
}

/*
 * Records a change in the history and queues its message; with the lock
 * held, in the context of the writer that made it. The sequence number is
 * taken even when the queue is full, so that listeners see the gap.
 */
static void beeper_change_locked(struct beeper_model *beeper, s32 level, u32 source)
{
	struct beeper_change *change;

	beeper->level = level;
	beeper->sequence++;
	change = &beeper->history[beeper->sequence % BEEPER_MODEL_HISTORY_LEN];
	change->level = level;
	change->source = source;
	change->sequence = beeper->sequence;
	/* No writer to name when the call does not come from a task. */
	strscpy(change->detail, in_task() ? current->comm : "", sizeof(change->detail));
	if (beeper->kept < BEEPER_MODEL_HISTORY_LEN)
		beeper->kept++;
	beeper->generation = beeper->generation + 1 ?: 1;
	if (beeper->queued == BEEPER_MODEL_QUEUE_LEN) {
		beeper->dropped++;
		beeper->dropped_unlogged++;
	} else {
		beeper->queue[(beeper->head + beeper->queued) % BEEPER_MODEL_QUEUE_LEN] = *change;
		beeper->queued++;
	}
	schedule_work(&beeper->publish_work);
}

/*
 * Copies the kept change numbered `sequence` into *change: false when it is
 * not kept (not made yet, or fallen out of the history). *generation takes
 * the history's generation as it was read.
 */
static bool beeper_kept_change(struct beeper_model *beeper, u32 sequence,
			       struct beeper_change *change, unsigned int *generation)
{
	bool kept;

	spin_lock_irq(&beeper->lock);
	kept = beeper->sequence - sequence < beeper->kept;
	if (kept)
		*change = beeper->history[sequence % BEEPER_MODEL_HISTORY_LEN];
	*generation = beeper->generation;
	spin_unlock_irq(&beeper->lock);
	return kept;
}

/* Takes the oldest queued change into *change: false when none is left. */
static bool beeper_take_change(struct beeper_model *beeper, struct beeper_change *change)
{
	bool taken;

	spin_lock_irq(&beeper->lock);
	taken = beeper->queued > 0;
	if (taken) {
		*change = beeper->queue[beeper->head];
		beeper->head = (beeper->head + 1) % BEEPER_MODEL_QUEUE_LEN;
		beeper->queued--;
	}
	spin_unlock_irq(&beeper->lock);
	return taken;
}

/*
 * Logs the changes dropped for a full queue since the last report. A report
 * that the rate limit holds back is not lost: its count goes into the next.
 */
static void beeper_log_drops(struct beeper_model *beeper)
{
	unsigned int unlogged;

	if (!READ_ONCE(beeper->dropped_unlogged) || !__ratelimit(&beeper->drop_log))
		return;
	spin_lock_irq(&beeper->lock);
	unlogged = beeper->dropped_unlogged;
	beeper->dropped_unlogged = 0;
	spin_unlock_irq(&beeper->lock);
	dev_warn(beeper->dev, "%u changes dropped: %u were waiting\n", unlogged,
		 BEEPER_MODEL_QUEUE_LEN);
}

/* Whether fail_messages asks for this message to fail as if memory ran out. */
static bool beeper_fake_alloc_failure(void)
{
	unsigned int left = READ_ONCE(fail_messages);

	if (!left)
		return false;
	WRITE_ONCE(fail_messages, left - 1);
	return true;
}

/*
 * Sends one change to the group: 0 (also when nobody listens: nobody misses
 * it), or the error that kept its message from being built. A listener whose
 * socket overran is told by its own ENOBUFS; that is no error here.
 */
static int beeper_publish(const struct beeper_change *change)
{
	struct sk_buff *skb;
	int error;

	if (!genl_has_listeners(&beeper_family, &init_net, beeper_volume_group))
		return 0;
	skb = beeper_fake_alloc_failure() ? NULL : beeper_new_message();
	if (!skb)
		return -ENOMEM;
	error = beeper_fill(skb, 0, 0, change);
	if (error) {
		nlmsg_free(skb);
		return error;
	}
	genlmsg_multicast(&beeper_family, skb, 0, beeper_volume_group, GFP_KERNEL);
	return 0;
}

static void beeper_count_drop(struct beeper_model *beeper)
{
	spin_lock_irq(&beeper->lock);
	beeper->dropped++;
	spin_unlock_irq(&beeper->lock);
}

/*
 * Publishes up to BEEPER_MODEL_PUBLISH_BATCH queued changes, in order, in
 * process context: false once the queue was found empty.
 */
static bool beeper_publish_batch(struct beeper_model *beeper)
{
	struct beeper_change change;
	unsigned int n;
	bool more = true;
	int error;

	for (n = 0; more && n < BEEPER_MODEL_PUBLISH_BATCH; n++) {
		more = beeper_take_change(beeper, &change);
		if (!more)
			break;
		dev_dbg(beeper->dev, "volume %d from %s, message %u\n", change.level,
			change.source == BEEPER_SOURCE_EVENT ? "event" : "sysfs", change.sequence);
		error = beeper_publish(&change);
		if (error) {
			beeper_count_drop(beeper);
			dev_warn_ratelimited(beeper->dev, "message %u dropped: %pe\n",
					     change.sequence, ERR_PTR(error));
		}
	}
	beeper_log_drops(beeper);
	return more;
}

/* A batch at a time, so that the other work of the system queue gets its turn. */
static void beeper_publish_work(struct work_struct *work)
{
	struct beeper_model *beeper = container_of(work, struct beeper_model, publish_work);

	if (READ_ONCE(hold_messages))
		return;
	if (beeper_publish_batch(beeper))
		schedule_work(work);
}

/*
 * Whether an EV_SND BEEPER_MODEL_VOLUME_CODE call is the input core's replay
 * of its sound state rather than an event; with the lock held.
 *
 * The core keeps the code's on/off state in input->snd, which an event sets
 * from its value before this handler sees it. It replays that state by
 * calling the handler itself: "off" (0, if the state is on) on inhibit,
 * suspend and power-off, "on" (the state, 0 or 1) on uninhibit, resume and
 * restore. So a 0 that finds the state on is an "off" replay, and a value
 * other than the state is an event; only a 0 or 1 equal to the state can be
 * an event (repeating the state) or an "on" replay. It is a replay only when
 * the driver's own callbacks say that one is due, never by what events came
 * before it, since the core changes `inhibited` outside its event lock and
 * events from another CPU can come between an uninhibit's replay and that:
 *  - between the platform device's PM prepare and complete, which bracket
 *    the input device's own PM callbacks (a child is prepared after its
 *    parent and completed before it), user space is frozen: no event comes;
 *  - only an uninhibit opens an inhibited device, and its "on" replay
 *    follows under the input device's mutex: the next such call is taken
 *    for it. An event of 0 or 1 in between may be taken instead; the replay
 *    that follows repeats it, so the same level is published once;
 *  - with no user at all nobody can send an event: an event needs an open
 *    handle.
 */
static bool beeper_is_replay_locked(struct beeper_model *beeper, struct input_dev *input, int value)
{
	int on = test_bit(BEEPER_MODEL_VOLUME_CODE, input->snd);

	if (value == 0 && on)
		return true;
	if (value != on)
		return false;
	if (beeper->sleeping || !READ_ONCE(input->users))
		return true;
	if (beeper->uninhibiting) {
		beeper->uninhibiting = false;
		return true;
	}
	return false;
}

/* The input core calls this under its event lock, interrupts off. */
static int beeper_event(struct input_dev *input, unsigned int type, unsigned int code, int value)
{
	struct beeper_model *beeper = input_get_drvdata(input);

	if (type != EV_SND)
		return -EINVAL;
	switch (code) {
	case BEEPER_MODEL_VOLUME_CODE:
		spin_lock(&beeper->lock);
		if (!beeper_is_replay_locked(beeper, input, value))
			beeper_change_locked(beeper, value, BEEPER_SOURCE_EVENT);
		spin_unlock(&beeper->lock);
		return 0;
	case SND_BELL:
	case SND_TONE:
		return 0; /* a real beeper would sound; the model has nothing to drive */
	default:
		return -EINVAL;
	}
}

/*
 * The input core calls open() for the first user and on uninhibit, close()
 * for the last user and on inhibit, under the input device's mutex.
 */
static int beeper_open(struct input_dev *input)
{
	struct beeper_model *beeper = input_get_drvdata(input);

	spin_lock_irq(&beeper->lock);
	beeper->uninhibiting = input->inhibited;
	spin_unlock_irq(&beeper->lock);
	return 0;
}

static void beeper_close(struct input_dev *input)
{
	struct beeper_model *beeper = input_get_drvdata(input);

	spin_lock_irq(&beeper->lock);
	beeper->uninhibiting = false;
	spin_unlock_irq(&beeper->lock);
}

static void beeper_set_sleeping(struct device *dev, bool sleeping)
{
	struct beeper_model *beeper = dev_get_drvdata(dev);

	spin_lock_irq(&beeper->lock);
	beeper->sleeping = sleeping;
	spin_unlock_irq(&beeper->lock);
}

static int beeper_pm_prepare(struct device *dev)
{
	beeper_set_sleeping(dev, true);
	return 0;
}

static void beeper_pm_complete(struct device *dev)
{
	beeper_set_sleeping(dev, false);
}

static const struct dev_pm_ops beeper_pm_ops = {
	.prepare = beeper_pm_prepare,
	.complete = beeper_pm_complete,
};

static ssize_t volume_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct beeper_model *beeper = dev_get_drvdata(dev);
	s32 level;

	spin_lock_irq(&beeper->lock);
	level = beeper->level;
	spin_unlock_irq(&beeper->lock);
	return sysfs_emit(buf, "%d\n", level);
}

static ssize_t volume_store(struct device *dev, struct device_attribute *attr, const char *buf,
			    size_t count)
{
	struct beeper_model *beeper = dev_get_drvdata(dev);
	s32 level;
	int error = kstrtos32(buf, 10, &level);

	if (error)
		return error;
	spin_lock_irq(&beeper->lock);
	beeper_change_locked(beeper, level, BEEPER_SOURCE_SYSFS);
	spin_unlock_irq(&beeper->lock);
	return count;
}
static DEVICE_ATTR_RW(volume);

static ssize_t dropped_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct beeper_model *beeper = dev_get_drvdata(dev);
	unsigned long dropped;

	spin_lock_irq(&beeper->lock);
	dropped = beeper->dropped;
	spin_unlock_irq(&beeper->lock);
	return sysfs_emit(buf, "%lu\n", dropped);
}
static DEVICE_ATTR_RO(dropped);

static struct attribute *beeper_attrs[] = {
	&dev_attr_volume.attr,
	&dev_attr_dropped.attr,
	NULL,
};
ATTRIBUTE_GROUPS(beeper);

static int beeper_get_volume(struct sk_buff *skb, struct genl_info *info)
{
	struct beeper_model *beeper = beeper_answering;
	struct beeper_change now;
	unsigned int delay_ms = READ_ONCE(get_delay_ms);
	unsigned int answer_error = READ_ONCE(get_error);
	struct sk_buff *reply;
	int error;

	if (!beeper)
		return -ENODEV;
	/*
	 * Under genl_lock(), as any handler of this family: other generic
	 * netlink requests wait meanwhile, as they would for real hardware.
	 */
	if (delay_ms && msleep_interruptible(delay_ms))
		return -EINTR;
	if (answer_error)
		return -(int)answer_error;
	reply = beeper_new_message();
	if (!reply)
		return -ENOMEM;
	spin_lock_irq(&beeper->lock);
	if (beeper->kept) {
		now = beeper->history[beeper->sequence % BEEPER_MODEL_HISTORY_LEN];
	} else {
		/* Level 0, BEEPER_SOURCE_NONE, sequence 0 and no detail. */
		memset(&now, 0, sizeof(now));
	}
	spin_unlock_irq(&beeper->lock);
	error = beeper_fill(reply, info->snd_portid, info->snd_seq, &now);
	if (error) {
		nlmsg_free(reply);
		return error;
	}
	return genlmsg_reply(reply, info);
}

/* Where a GET_CHANGES dump stands between its datagrams, in cb->args. */
enum beeper_dump_arg {
	BEEPER_DUMP_STARTED, /* the two below are set */
	BEEPER_DUMP_NEXT, /* the sequence number of the next change to send */
	BEEPER_DUMP_LEFT, /* how many changes are left to send */
};

/*
 * GET_CHANGES: the changes kept when the dump began, oldest first, as many
 * as fit in each datagram; netlink calls this again for the next one, and
 * a return of 0 (nothing put) ends the dump. The history is read a change
 * at a time: a change made meanwhile moves it, which the message after it
 * (or the NLMSG_DONE) says with NLM_F_DUMP_INTR, and a change that fell
 * out of it before its turn is passed over. Called under genl_lock().
 */
static int beeper_get_changes(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct beeper_model *beeper = beeper_answering;
	long *args = cb->args;
	struct beeper_change change;
	void *hdr;

	if (!beeper)
		return -ENODEV;
	if (!args[BEEPER_DUMP_STARTED]) {
		spin_lock_irq(&beeper->lock);
		args[BEEPER_DUMP_NEXT] = (u32)(beeper->sequence - beeper->kept + 1);
		args[BEEPER_DUMP_LEFT] = beeper->kept;
		cb->seq = beeper->generation;
		spin_unlock_irq(&beeper->lock);
		args[BEEPER_DUMP_STARTED] = 1;
	}
	for (; args[BEEPER_DUMP_LEFT] > 0; args[BEEPER_DUMP_LEFT]--) {
		if (beeper_kept_change(beeper, (u32)args[BEEPER_DUMP_NEXT], &change, &cb->seq)) {
			hdr = beeper_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
					 NLM_F_MULTI, &change);
			if (!hdr)
				break; /* the datagram is full: this change starts the next */
			genl_dump_check_consistent(cb, hdr);
			genlmsg_end(skb, hdr);
		}
		args[BEEPER_DUMP_NEXT] = (u32)(args[BEEPER_DUMP_NEXT] + 1);
	}
	if (!args[BEEPER_DUMP_LEFT]) {
		/* The NLMSG_DONE checks the history against the last message. */
		spin_lock_irq(&beeper->lock);
		cb->seq = beeper->generation;
		spin_unlock_irq(&beeper->lock);
	}
	return skb->len;
}

static int beeper_reserved(struct sk_buff *skb, struct genl_info *info)
{
	return -EOPNOTSUPP;
}

static const struct genl_small_ops beeper_ops[BEEPER_MANY_OPS] = {
	{ .cmd = BEEPER_CMD_GET_VOLUME, .doit = beeper_get_volume },
	{ .cmd = BEEPER_CMD_GET_CHANGES, .dumpit = beeper_get_changes },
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
};

/* The operations registered without many_ops: GET_VOLUME and GET_CHANGES. */
#define BEEPER_PLAIN_OPS 2

/*
 * No policy: no request takes an attribute, and with every command validated
 * (resv_start_op 0) the core refuses any attribute and a nonzero reserved
 * header field, in a dump request too.
 */
static struct genl_family beeper_family __ro_after_init = {
	.name = BEEPER_FAMILY_NAME,
	.version = 1,
	.module = THIS_MODULE,
	.small_ops = beeper_ops,
};

static struct input_dev *beeper_new_input(struct platform_device *pdev, struct beeper_model *beeper)
{
	struct input_dev *input = input_allocate_device();

	if (!input)
		return NULL;
	input->name = BEEPER_MODEL_DEVICE_NAME;
	input->phys = "beeper_model/input0";
	input->id.bustype = BUS_HOST;
	input->id.vendor = 0x0bee;
	input->id.product = 0x0002;
	input->id.version = 1;
	input->dev.parent = &pdev->dev;
	/*
	 * Code 3 is this driver's private use: input-event-codes.h gives it no
	 * meaning (SND_MAX is 7). Its on/off state in input->snd is the input
	 * core's to keep; this driver only reads it.
	 */
	input_set_capability(input, EV_SND, BEEPER_MODEL_VOLUME_CODE);
	input_set_capability(input, EV_SND, SND_TONE);
	input_set_capability(input, EV_SND, SND_BELL);
	input->event = beeper_event;
	input->open = beeper_open;
	input->close = beeper_close;
	input_set_drvdata(input, beeper);
	return input;
}

static int __init beeper_probe(struct platform_device *pdev)
{
	struct beeper_model *beeper;
	int error;

	beeper = devm_kzalloc(&pdev->dev, sizeof(*beeper), GFP_KERNEL);
	if (!beeper)
		return -ENOMEM;
	beeper->dev = &pdev->dev;
	spin_lock_init(&beeper->lock);
	INIT_WORK(&beeper->publish_work, beeper_publish_work);
	ratelimit_state_init(&beeper->drop_log, DEFAULT_RATELIMIT_INTERVAL,
			     DEFAULT_RATELIMIT_BURST);
	platform_set_drvdata(pdev, beeper);

	beeper->input = beeper_new_input(pdev, beeper);
	if (!beeper->input)
		return -ENOMEM;
	error = input_register_device(beeper->input);
	if (error) {
		input_free_device(beeper->input);
		return error;
	}

	genl_lock();
	beeper_answering = beeper;
	genl_unlock();

	dev_info(&pdev->dev, "%s ready: family %s, group %s, %u operation%s\n",
		 dev_name(&beeper->input->dev), BEEPER_FAMILY_NAME, BEEPER_GROUP_NAME,
		 beeper_family.n_small_ops, beeper_family.n_small_ops == 1 ? "" : "s");
	return 0;
}

/*
 * The driver core has removed the sysfs attributes already; the per-device
 * structure, with its queue, is freed after this returns.
 */
static int beeper_remove(struct platform_device *pdev)
{
	struct beeper_model *beeper = platform_get_drvdata(pdev);

	genl_lock();
	beeper_answering = NULL;
	genl_unlock();
	/* No change can start once the input device is gone ... */
	input_unregister_device(beeper->input);
	/*
	 * ... so the work stays idle once stopped, and what is still queued is
	 * published here, whatever hold_messages says: none is left unsent and
	 * uncounted.
	 */
	cancel_work_sync(&beeper->publish_work);
	while (beeper_publish_batch(beeper))
		cond_resched();
	return 0;
}

static struct platform_driver beeper_driver = {
	.driver = {
		.name = BEEPER_MODEL_MODULE,
		.dev_groups = beeper_groups,
		.pm = pm_sleep_ptr(&beeper_pm_ops),
	},
	.remove = beeper_remove,
};

static struct platform_device *beeper_pdev;

static int __init beeper_init(void)
{
	int error;

	beeper_family.n_small_ops = many_ops ? BEEPER_MANY_OPS : BEEPER_PLAIN_OPS;
	beeper_volume_group = group_pad;
	beeper_family.mcgrps = &beeper_groups_mc[BEEPER_MODEL_MAX_GROUP_PAD - group_pad];
	beeper_family.n_mcgrps = group_pad + 1;
	error = genl_register_family(&beeper_family);
	if (error)
		return error;

	/* The model's own device, bound now or never: no hardware announces it. */
	beeper_pdev = platform_create_bundle(&beeper_driver, beeper_probe, NULL, 0, NULL, 0);
	if (IS_ERR(beeper_pdev)) {
		genl_unregister_family(&beeper_family);
		return PTR_ERR(beeper_pdev);
	}
	return 0;
}

static void __exit beeper_exit(void)
{
	/* The device first: its last messages go out while the family exists. */
	platform_device_unregister(beeper_pdev);
	platform_driver_unregister(&beeper_driver);
	genl_unregister_family(&beeper_family);
}

module_init(beeper_init);
module_exit(beeper_exit);

MODULE_DESCRIPTION("Model PWM beeper: an EV_SND code sets the volume, told by generic netlink");
MODULE_AUTHOR("beeperkit");
MODULE_LICENSE("Dual MIT/GPL");
