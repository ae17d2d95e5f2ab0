// The probe as its tests run it: its command line (under the target's
// emulator where there is one) and its output taken line by line. The test
// target defines BEEPERKIT_GENL_PATH, the probe's path.
#ifndef BEEPERKIT_TESTS_TOOLKIT_PROBE_COMMAND_H
#define BEEPERKIT_TESTS_TOOLKIT_PROBE_COMMAND_H

#include <sstream>
#include <string>
#include <vector>

#include "process.h"

inline std::vector<std::string> probe_command(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = target_command(BEEPERKIT_GENL_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The lines of `text`, without their newlines.
inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

#endif
