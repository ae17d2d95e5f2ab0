// beeper-volume's texts, as a user sees them, for every test that runs the
// command (on this machine or on the emulated board).
#ifndef BEEPERKIT_TESTS_TOOLKIT_BEEPER_VOLUME_TEXTS_H
#define BEEPERKIT_TESTS_TOOLKIT_BEEPER_VOLUME_TEXTS_H

#include <cstdint>
#include <string>

const std::string START = "Starting PWM beeper volume test\n";
const std::string REFUSED = START + "Value out of range, aborting\n";
// On standard error: perror's text, so the reason follows a line break and ": ".
const std::string OPEN_FAILED = "Could not access beeper device\n: ";
const std::string WRITE_FAILED = "Could not write volume event: ";

inline std::string usage_for(const std::string &name)
{
    return name + " usage:\n   " + name + " <volume>\nchange beeper volume to level <volume>\n";
}

// The start line and the level announced (a space before the line break).
inline std::string will_change(int32_t level)
{
    return START + "Will change beeper volume to " + std::to_string(level) + " \n";
}

inline std::string success_for(int32_t level)
{
    return will_change(level) + "Finished volume change\n";
}

#endif
