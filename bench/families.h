// The generic netlink families that the benchmarks open: the controller, one
// small family of the running kernel, and any other asked for by name.
#ifndef BEEPERKIT_BENCH_FAMILIES_H
#define BEEPERKIT_BENCH_FAMILIES_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct family {
    std::string name;
    std::string group_name; // its first multicast group
    int32_t id;
    uint32_t group_id;
};

// "nlctrl", then the first of a few small families that the kernel has;
// empty after printing why when even the controller cannot be resolved.
std::vector<family> find_families();

// The family `name` with its first group, resolved quietly; false when the
// kernel has no such family or its reply cannot be read.
bool find_family(const char *name, family *out);

} // namespace bench

#endif
