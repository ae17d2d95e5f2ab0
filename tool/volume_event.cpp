#include "tool/volume_event.h"

#include <cstdint>
#include <cstring>

#include "util/parse.h"

// The kernel reads the value as a signed 32-bit field whatever the width of long.
static_assert(sizeof(input_event::value) == sizeof(int32_t));
// On a 32-bit target the record is 16 bytes, also where time_t is 64 bits.
static_assert(sizeof(long) != 4 || sizeof(input_event) == 16);

bool make_volume_event(const char *text, input_event *event)
{
    // The time fields and any padding are zero: the kernel stamps the event itself.
    std::memset(event, 0, sizeof *event);
    event->type = EV_SND;
    event->code = BEEPER_VOLUME_CODE;

    long level = 0;
    if (parse_long(text, 0, &level) != 0) {
        return false;
    }
    // Where long is wider than the field, a level outside it is refused, never truncated.
    if (level < INT32_MIN || level > INT32_MAX) {
        return false;
    }
    event->value = static_cast<int32_t>(level);
    return true;
}
