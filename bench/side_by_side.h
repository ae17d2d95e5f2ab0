// The harness shared by the benchmark binaries: each job is run by our code
// and by its peers in one run, and the results are printed as ratios.
//
//   BINARY [Google Benchmark flags]  times every contender, then prints a table of ratios
//   BINARY --list                    one line per contender: GROUP/NAME ROLE [missing: WHY]
//   BINARY --run GROUP/NAME COUNT    runs one contender COUNT times, untimed, for callgrind
//                                    (the collected function is bench_measured) and strace -c;
//                                    prints its allocations per operation
#ifndef BEEPERKIT_BENCH_SIDE_BY_SIDE_H
#define BEEPERKIT_BENCH_SIDE_BY_SIDE_H

#include <functional>
#include <string>
#include <vector>

namespace bench {

// floor: the least the job can cost; ours: this project's code (ours_too: a
// second interface of this project doing the same job); peer: another library.
enum class role { floor, ours, ours_too, peer };

struct contender {
    std::string group; // e.g. "open/nlctrl": contenders of one group do the same job
    std::string name;  // e.g. "genl", "libnl", "libmnl", "floor"
    role kind;
    // Runs the job `count` times; this is what is timed and counted.
    std::function<void(long count)> run;
    // Optional untimed set-up before each run of `count` jobs.
    std::function<void(long count)> prepare;
    // Set for a peer that was not found at build time: what is missing.
    std::string missing;
};

// A peer that the build did not find: listed and reported, never silently left out.
contender missing_peer(const std::string &group, const std::string &name, const std::string &why);

// Runs the binary's contenders as its command line asks. `batch` jobs make one
// timed iteration; `setup` runs first and returns the contenders (or none after
// printing why it failed).
int run_main(int argc, char **argv, long batch, std::vector<contender> (*setup)());

} // namespace bench

#endif
