// The generic netlink families that the benchmarks open: the controller, and
// one family of the running kernel whose controller reply fits a genl_msg.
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

} // namespace bench

#endif
