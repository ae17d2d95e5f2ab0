#include "daemon/volumed_logic.h"

#include <cerrno>
#include <cstring>

namespace beeper {

bool family_is_absent(const genl_open_error &why)
{
    return why.step == GENL_STEP_REPLY && why.reason == GENL_REPLY_ERROR && why.error == ENOENT;
}

volumed::volumed(const printer &to, uint16_t family_id, uint32_t group_id)
    : to_(to), changes_(to), family_id_(family_id), group_id_(group_id)
{
}

void volumed::hangup()
{
    resync_ = true;
    next_ = step::take;
}

void volumed::nothing_queued()
{
    next_ = resync_ ? step::rejoin : step::wait;
}

void volumed::message(uint8_t command, const volume_change *change)
{
    if (command == CMD_VOLUME && change != nullptr) {
        changes_.take_change(*change);
    } else {
        print_err(to_, "a message of %s, command %u, is not a volume change", FAMILY, command);
    }
    next_ = step::take;
}

void volumed::refused(genl_refusal refusal)
{
    print_err(to_, "a datagram was refused: %s", genl_refusal_text(refusal));
    next_ = step::take;
}

void volumed::overrun()
{
    print_out(to_, "overrun: changes were lost, asking for the current level");
    resync_ = true;
    next_ = step::take;
}

void volumed::family_removed()
{
    // A pending resynchronisation stays: the family may be back already.
    print_out(to_, "removed: %s is gone, waiting for it", FAMILY);
    changes_.forget();
    absent_ = true;
    announce_ = true;
    next_ = step::take;
}

void volumed::family_added(uint16_t family_id)
{
    print_out(to_, "added: %s is back as family %u", FAMILY, family_id);
    absent_ = false;
    announce_ = true;
    resync_ = true;
    next_ = step::take;
}

void volumed::answered(const volume_change *current)
{
    attempts_ = 0;
    after_rejoin_ = false;
    if (current != nullptr) {
        changes_.take_current(*current);
    } else {
        print_err(to_, "the answer of %s to GET_VOLUME is not a volume message", FAMILY);
    }
    next_ = step::take;
}

void volumed::ask_failed(int error)
{
    // ENODEV: the family is there before its device; anything else is the
    // driver's answer, and asking again would only get it again.
    if (error == ENODEV && ++attempts_ < ASK_ATTEMPTS) {
        next_ = step::pause;
        return;
    }
    if (error == ENOENT && !after_rejoin_) {
        // The family's id is gone: the driver was reloaded unseen. Its
        // notices may still be queued; then the family is resolved again.
        attempts_ = 0;
        after_rejoin_ = false;
        resync_ = true;
        next_ = step::take;
        return;
    }
    if (error == ENODEV) {
        print_err(to_, "asking %s for its current level failed: %s (%d attempts, %d ms apart)",
                  FAMILY, std::strerror(error), ASK_ATTEMPTS, ASK_PAUSE_MS);
    } else {
        print_err(to_, "asking %s for its current level failed: %s", FAMILY, std::strerror(error));
    }
    attempts_ = 0;
    after_rejoin_ = false;
    next_ = step::take;
}

void volumed::announce_following()
{
    print_out(to_, "following %s: family %u, group %s %u", FAMILY, family_id_, GROUP, group_id_);
}

void volumed::rejoined(uint16_t family_id, uint32_t group_id)
{
    const bool changed = family_id != family_id_ || group_id != group_id_;
    family_id_ = family_id;
    group_id_ = group_id;
    if (changed) {
        // Another registration of the family: its numbering starts again.
        changes_.forget();
    }
    if (changed || announce_) {
        announce_following();
    }
    announce_ = false;
    absent_ = false;
    resync_ = false;
    after_rejoin_ = true;
    attempts_ = 0;
    next_ = step::ask;
}

void volumed::rejoin_failed(const genl_open_error &why, const char *why_text)
{
    resync_ = false;
    if (family_is_absent(why)) {
        // Gone without its notice having been read: as if it had been.
        // The channel stays subscribed to the controller: its return is seen.
        if (!absent_) {
            print_out(to_, "removed: %s is gone, waiting for it", FAMILY);
        }
        changes_.forget();
        absent_ = true;
        announce_ = true;
    } else {
        print_err(to_, "cannot rejoin %s, group %s: %s", FAMILY, GROUP, why_text);
    }
    next_ = step::take;
}

} // namespace beeper
