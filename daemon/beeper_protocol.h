// The beeper driver's generic netlink protocol as the daemon speaks it: the
// one place that names its numbers. They are the driver's; the board's test
// checks them against the model driver's own header.
#ifndef BEEPERKIT_DAEMON_BEEPER_PROTOCOL_H
#define BEEPERKIT_DAEMON_BEEPER_PROTOCOL_H

#include <cstdint>

namespace beeper {

constexpr const char *FAMILY = "beeper";
constexpr const char *GROUP = "volume";

// Commands: each change is multicast as VOLUME; GET_VOLUME asks for the
// current level, which the reply carries as a VOLUME message; GET_CHANGES,
// a dump, gives the changes the driver kept, oldest first, one VOLUME
// message each.
constexpr uint8_t CMD_VOLUME = 1;
constexpr uint8_t CMD_GET_VOLUME = 2;
constexpr uint8_t CMD_GET_CHANGES = 3;

// The attributes of a VOLUME message.
constexpr uint16_t ATTR_LEVEL = 1;    // s32
constexpr uint16_t ATTR_SOURCE = 2;   // u32: one of the sources below
constexpr uint16_t ATTR_SEQUENCE = 3; // u32: 1 for the first change, one more for each
constexpr uint16_t ATTR_ORIGIN = 4;   // nest of the ORIGIN_ attributes below
constexpr uint16_t ATTR_COUNT = 5;    // a table of types 0 to 4

// The attributes of the ORIGIN nest: where the change came from.
constexpr uint16_t ORIGIN_KIND = 1;   // u32: one of the sources below, as ATTR_SOURCE
constexpr uint16_t ORIGIN_DETAIL = 2; // string: the writer's command name ("" for none)
constexpr uint16_t ORIGIN_COUNT = 3;  // a table of types 0 to 2

constexpr uint32_t SOURCE_NONE = 0; // GET_VOLUME's answer before any change
constexpr uint32_t SOURCE_EVENT = 1;
constexpr uint32_t SOURCE_SYSFS = 2;

} // namespace beeper

#endif
