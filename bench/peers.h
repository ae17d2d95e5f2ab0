// Which peers the build found: BENCH_HAVE_LIBNL and BENCH_HAVE_LIBMNL are set
// to 0 or 1 by the build, and a missing peer is named in the results.
#ifndef BEEPERKIT_BENCH_PEERS_H
#define BEEPERKIT_BENCH_PEERS_H

#ifndef BENCH_HAVE_LIBNL
#error "the build says whether libnl-genl-3.0 was found"
#endif
#ifndef BENCH_HAVE_LIBMNL
#error "the build says whether libmnl was found"
#endif

#define BENCH_LIBNL_MISSING "libnl-genl-3.0 not found at build time (Debian: libnl-genl-3-dev)"
#define BENCH_LIBMNL_MISSING "libmnl not found at build time (Debian: libmnl-dev)"

#endif
