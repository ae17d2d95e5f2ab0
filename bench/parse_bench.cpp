// parse_long and parse_ulong against bare strtol/strtoul (the floor) and std::from_chars.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "bench/side_by_side.h"
#include "util/parse.h"

namespace {

// A few texts taken in turn, so that no one length or sign is all that is measured.
struct text_set {
    // The size must stay a power of two, as the loops choose a text with `i & 3`: round 5 takes
    // texts[1].
    const char *texts[4];
    size_t lengths[4];
};

text_set make_set(const char *a, const char *b, const char *c, const char *d)
{
    text_set set{{a, b, c, d}, {}};
    for (int i = 0; i < 4; ++i) {
        // Measured once at start-up, so that no strlen falls inside a timed loop.
        set.lengths[i] = std::strlen(set.texts[i]);
    }
    return set;
}

const text_set signed_texts = make_set("16", "-5", "2147483647", "-123456");
// No negative text here: strtoul would wrap "-5" round to a huge value while from_chars would
// refuse it, and the contenders would no longer do the same work.
const text_set unsigned_texts = make_set("16", "5", "4294967295", "123456");
// The command's own case: base 0, where a prefix picks hexadecimal or octal.
const text_set base0_texts = make_set("16", "0x10", "010", "-5");

template <typename Value, Value (*convert)(const char *, char **, int)>
void run_bare(const text_set &set, int base, long count)
{
    for (long i = 0; i < count; ++i) {
        char *end = nullptr;
        Value value = convert(set.texts[i & 3], &end, base);
        // The results are otherwise unused, so without these two calls the compiler could drop the
        // conversion being timed.
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(end);
    }
}

template <typename Value, int (*parse)(const char *, int, Value *)>
void run_strict(const text_set &set, int base, long count)
{
    for (long i = 0; i < count; ++i) {
        // Gives the value a defined content even if a parser returns without storing one.
        Value value = 0;
        int result = parse(set.texts[i & 3], base, &value);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(result);
    }
}

// from_chars is given each text's length up front; the others find the end themselves.
template <typename Value> void run_from_chars(const text_set &set, long count)
{
    for (long i = 0; i < count; ++i) {
        const char *text = set.texts[i & 3];
        Value value = 0;
        // from_chars neither accepts base 0 nor skips a "0x" prefix, so the base is fixed at 10
        // and the base0 group has no such contender.
        auto result = std::from_chars(text, text + set.lengths[i & 3], value, 10);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(result);
    }
}

std::vector<bench::contender> setup()
{
    using bench::role;
    // Entries with the same first string form one comparison. The function under test is a
    // template argument, so each lambda names its target at compile time.
    return {
        {"parse_long/decimal", "strtol", role::floor,
         [](long n) { run_bare<long, std::strtol>(signed_texts, 10, n); }, nullptr, ""},
        {"parse_long/decimal", "parse_long", role::ours,
         [](long n) { run_strict<long, parse_long>(signed_texts, 10, n); }, nullptr, ""},
        {"parse_long/decimal", "from_chars", role::peer,
         [](long n) { run_from_chars<long>(signed_texts, n); }, nullptr, ""},
        {"parse_long/base0", "strtol", role::floor,
         [](long n) { run_bare<long, std::strtol>(base0_texts, 0, n); }, nullptr, ""},
        {"parse_long/base0", "parse_long", role::ours,
         [](long n) { run_strict<long, parse_long>(base0_texts, 0, n); }, nullptr, ""},
        {"parse_ulong/decimal", "strtoul", role::floor,
         [](long n) { run_bare<unsigned long, std::strtoul>(unsigned_texts, 10, n); }, nullptr, ""},
        {"parse_ulong/decimal", "parse_ulong", role::ours,
         [](long n) { run_strict<unsigned long, parse_ulong>(unsigned_texts, 10, n); }, nullptr,
         ""},
        {"parse_ulong/decimal", "from_chars", role::peer,
         [](long n) { run_from_chars<unsigned long>(unsigned_texts, n); }, nullptr, ""},
    };
}

} // namespace

int main(int argc, char **argv)
{
    // A count of 1000 is a multiple of 4, so each text is taken equally often, 250 times.
    return bench::run_main(argc, argv, 1000, setup);
}
