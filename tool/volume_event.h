// The one sound event that sets the beeper's volume.
#ifndef BEEPERKIT_TOOL_VOLUME_EVENT_H
#define BEEPERKIT_TOOL_VOLUME_EVENT_H

#include <linux/input.h>

// The beeper driver takes a value under EV_SND with this code as its new volume level.
// It is that driver's own code: input-event-codes.h gives 3 no meaning (SND_MAX is 7).
constexpr unsigned short BEEPER_VOLUME_CODE = 3;

// Fills `event` as the volume event for `text`, converted strictly in base 0.
// Returns false, with the value field left 0, when the text is not one number
// that fits the record's signed 32-bit value field.
bool make_volume_event(const char *text, input_event *event);

#endif
