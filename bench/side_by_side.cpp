/*
 * Runs interchangeable implementations of the same jobs and reports what one job costs in time and
 * allocations. run_main picks the mode from the arguments: a list, one contender run for a fixed
 * count under bench_measured, or a timed comparison through Google Benchmark. In the comparison,
 * time_contender measures batches, ratio_reporter turns the library's runs into per-job figures,
 * and print_ratios sets them against the group's floor and ours. The string from full_name ties
 * these steps together: it is the registered benchmark name and the key of the results map. The
 * same batch must reach both the timing and the reporter, or the per-job times come out scaled
 * wrongly.
 */
#include "bench/side_by_side.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tests/toolkit/alloc_counter.h"

// The one function whose cost callgrind collects (--toggle-collect=bench_measured):
// everything the contender does for `count` jobs, nothing of the harness.
extern "C" __attribute__((noinline)) void bench_measured(const std::function<void(long)> *run,
                                                         long count)
{
    (*run)(count);
    // Keeps the call from becoming a tail jump that callgrind would not see return.
    benchmark::ClobberMemory();
}

namespace bench {

namespace {

// These words are output as well as labels: the list, the table and the summary file all carry
// them, so changing one changes what a reader of that output has to match.
const char *role_name(role kind)
{
    switch (kind) {
    case role::floor:
        return "floor";
    case role::ours:
        return "ours";
    case role::ours_too:
        return "ours-too";
    case role::peer:
        return "peer";
    }
    return "?";
}

// Two contenders with the same group and name would share one entry in the results, the later run
// replacing the earlier.
std::string full_name(const contender &c)
{
    return c.group + "/" + c.name;
}

int list_contenders(const std::vector<contender> &all)
{
    for (const contender &c : all) {
        std::printf("%s %s", full_name(c).c_str(), role_name(c.kind));
        if (!c.missing.empty()) {
            std::printf(" missing: %s", c.missing.c_str());
        }
        std::printf("\n");
    }
    return 0;
}

// One contender, `count` times, after a warm-up that binds every lazy symbol and fills caches.
int run_counted(const std::vector<contender> &all, const char *wanted, long count, long batch)
{
    for (const contender &c : all) {
        if (full_name(c) != wanted) {
            continue;
        }
        // A missing contender may have an empty run function, as missing_peer builds it, and
        // calling that would throw; so this check comes before any call.
        if (!c.missing.empty()) {
            std::printf("%s: missing: %s\n", wanted, c.missing.c_str());
            return 2;
        }
        // The warm-up is the smaller of the two: with a batch of 1000, a count of 10 warms up with
        // 10 jobs and a count of 5000 with 1000.
        const long warm_up = count < batch ? count : batch;
        if (c.prepare) {
            c.prepare(warm_up);
        }
        c.run(warm_up);
        // The set-up is made again because the warm-up has already run on the first one, and this
        // time for the full count.
        if (c.prepare) {
            c.prepare(count);
        }
        // Counting starts after the set-up and stops before the printing, so neither adds to the
        // job's allocations.
        alloc_count_start();
        bench_measured(&c.run, count);
        const alloc_totals allocs = alloc_count_stop();
        std::printf("%s: %ld jobs, allocations per job %.2f, bytes per job %.1f\n", wanted, count,
                    static_cast<double>(allocs.calls) / static_cast<double>(count),
                    static_cast<double>(allocs.bytes) / static_cast<double>(count));
        return 0;
    }
    std::fprintf(stderr, "no contender %s (see --list)\n", wanted);
    return 2;
}

// Runs one batch per iteration and reports its own clock readings, which keeps prepare out of the
// time. The contender is held by pointer and must outlive the benchmark run.
void time_contender(benchmark::State &state, const contender *c, long batch)
{
    long jobs = 0;
    long alloc_calls = 0;
    double alloc_bytes = 0;
    for (auto _ : state) {
        if (c->prepare) {
            c->prepare(batch);
        }
        // The counter is switched outside the two clock readings, so its own cost is not timed.
        alloc_count_start();
        const auto start = std::chrono::steady_clock::now();
        c->run(batch);
        const auto stop = std::chrono::steady_clock::now();
        const alloc_totals allocs = alloc_count_stop();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        jobs += batch;
        alloc_calls += allocs.calls;
        alloc_bytes += static_cast<double>(allocs.bytes);
    }
    // Totals are divided once at the end: 3 iterations of 100 jobs with 600 allocations give 600 /
    // 300 = 2 per job. With no jobs the factor is 0, which avoids a division by zero.
    const double per_job = jobs > 0 ? 1.0 / static_cast<double>(jobs) : 0.0;
    state.counters["allocs_per_job"] = static_cast<double>(alloc_calls) * per_job;
    state.counters["bytes_per_job"] = alloc_bytes * per_job;
    state.SetItemsProcessed(jobs);
}

struct measured {
    double ns_per_job;
    double allocs_per_job;
    double bytes_per_job;
    double spread; // the repetitions' coefficient of variation (0.05: 5 %); -1 for one run
};

// Keeps the console output and remembers each contender's median (or only) run.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    explicit ratio_reporter(long batch) : batch_(batch) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // A failed run leaves no entry, which print_ratios then shows as "failed".
            if (run.error_occurred) {
                continue;
            }
            // The function name is the one given at registration, without the suffixes the library
            // adds for options such as manual time, so it matches full_name.
            const std::string &name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "cv") {
                // A fraction, kept as it is: the adjusted time would scale it as a time.
                spreads_[name] = run.real_accumulated_time;
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration;
            if (!median && !single) {
                continue;
            }
            // Once a median is stored, a single run may not replace it. Before that, single runs
            // overwrite one another, and the median in turn overwrites them.
            if (single && medians_.count(name) != 0) {
                continue;
            }
            // Adjusted times are in the run's unit; the table shows nanoseconds per job.
            const double ns_per_iteration =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            // For example, 250 us per iteration becomes 250000 ns, and with a batch of 1000 that
            // is 250 ns per job. The spread stays -1 until results() fills it in.
            measured m{ns_per_iteration / static_cast<double>(batch_), 0, 0, -1};
            const auto allocs = run.counters.find("allocs_per_job");
            const auto bytes = run.counters.find("bytes_per_job");
            m.allocs_per_job = allocs != run.counters.end() ? allocs->second.value : 0;
            m.bytes_per_job = bytes != run.counters.end() ? bytes->second.value : 0;
            results_[name] = m;
            if (median) {
                medians_[name] = true;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Each contender's measurement, with its spread where it was repeated.
    std::map<std::string, measured> results() const
    {
        // Spreads are joined on a copy here, not in ReportRuns, so it does not matter whether the
        // median or the variation is reported first.
        std::map<std::string, measured> all = results_;
        for (auto &[name, m] : all) {
            const auto spread = spreads_.find(name);
            if (spread != spreads_.end()) {
                m.spread = spread->second;
            }
        }
        return all;
    }

private:
    long batch_;
    std::map<std::string, measured> results_;
    // Only the presence of a name counts; the stored value is not read.
    std::map<std::string, bool> medians_;
    std::map<std::string, double> spreads_;
};

// Gives the first match that is not missing, as a pointer into the caller's vector, or null.
const contender *find_role(const std::vector<contender> &all, const std::string &group, role kind)
{
    for (const contender &c : all) {
        if (c.group == group && c.kind == kind && c.missing.empty()) {
            return &c;
        }
    }
    return nullptr;
}

// A markdown table per group: each contender's time and allocations, its time
// against the floor's, and ours against it (below 1: ours is faster).
void print_ratios(const std::vector<contender> &all, const std::map<std::string, measured> &got,
                  FILE *summary)
{
    std::vector<std::string> groups;
    for (const contender &c : all) {
        // Compares with the last group only, so contenders of one group must stand together: A, A,
        // B gives two tables, while A, B, A would print A twice.
        if (groups.empty() || groups.back() != c.group) {
            groups.push_back(c.group);
        }
    }
    for (const std::string &group : groups) {
        const contender *floor = find_role(all, group, role::floor);
        const contender *ours = find_role(all, group, role::ours);
        // 0 stands for no measurement, and the ratio columns below are then left blank.
        const auto time_of = [&](const contender *c) {
            const auto it = c != nullptr ? got.find(full_name(*c)) : got.end();
            return it != got.end() ? it->second.ns_per_job : 0.0;
        };
        const double floor_ns = time_of(floor);
        const double ours_ns = time_of(ours);
        std::printf("\n%s (median time per job)\n\n", group.c_str());
        std::printf(
            "| contender | role | ns per job | ± spread | jobs per second | allocations per "
            "job | bytes per job | time / floor | ours / this |\n");
        std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
        for (const contender &c : all) {
            if (c.group != group) {
                continue;
            }
            const auto it = got.find(full_name(c));
            if (!c.missing.empty() || it == got.end()) {
                std::printf("| %s | %s | %s | | | | | | |\n", c.name.c_str(), role_name(c.kind),
                            c.missing.empty() ? "failed" : ("missing: " + c.missing).c_str());
                continue;
            }
            const measured &m = it->second;
            std::printf("| %s | %s | %.1f | ", c.name.c_str(), role_name(c.kind), m.ns_per_job);
            if (m.spread >= 0) {
                std::printf("%.0f %% | ", m.spread * 100);
            } else {
                std::printf("| ");
            }
            std::printf("%.0f | %.2f | %.0f | ", 1e9 / m.ns_per_job, m.allocs_per_job,
                        m.bytes_per_job);
            // The two ratios run in opposite directions. With this contender at 200 ns, the floor
            // at 100 and ours at 150, time / floor is 2.00 and ours / this is 0.75.
            if (floor_ns > 0) {
                std::printf("%.2f | ", m.ns_per_job / floor_ns);
            } else {
                std::printf("| ");
            }
            if (ours_ns > 0) {
                std::printf("%.2f |\n", ours_ns / m.ns_per_job);
            } else {
                std::printf("|\n");
            }
            // Measured contenders alone reach the summary, one line each with fields separated by
            // spaces; a spread of -1 marks a single run.
            if (summary != nullptr) {
                std::fprintf(summary, "%s %s %.3f %.2f %.0f %.3f\n", full_name(c).c_str(),
                             role_name(c.kind), m.ns_per_job, m.allocs_per_job, m.bytes_per_job,
                             m.spread);
            }
        }
    }
}

// Takes "--summary FILE" out of the arguments that Google Benchmark will see.
const char *take_summary_flag(int *argc, char **argv)
{
    // The flag needs a value after it; a trailing "--summary" stays in place and is later rejected
    // as unrecognized.
    for (int i = 1; i + 1 < *argc; ++i) {
        if (std::strcmp(argv[i], "--summary") == 0) {
            const char *path = argv[i + 1];
            // Moves the rest down by two, the terminating null pointer included, so argv stays
            // well formed for the library.
            for (int j = i; j + 2 <= *argc; ++j) {
                argv[j] = argv[j + 2];
            }
            *argc -= 2;
            return path;
        }
    }
    return nullptr;
}

} // namespace

// Both functions are left empty, so code that runs contenders has to test missing first.
contender missing_peer(const std::string &group, const std::string &name, const std::string &why)
{
    return contender{group, name, role::peer, nullptr, nullptr, why};
}

int run_main(int argc, char **argv, long batch, std::vector<contender> (*setup)())
{
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        return list_contenders(setup());
    }
    if (argc == 4 && std::strcmp(argv[1], "--run") == 0) {
        const std::vector<contender> all = setup();
        if (all.empty()) {
            return 1;
        }
        return run_counted(all, argv[2], std::atol(argv[3]), batch);
    }
    // Has to come before the library checks the arguments, which would refuse this flag.
    const char *summary_path = take_summary_flag(&argc, argv);
    // The benchmarks registered below keep pointers to these elements, so the vector must stay
    // alive and unchanged until they have run.
    const std::vector<contender> all = setup();
    if (all.empty()) {
        return 1;
    }
    for (const contender &c : all) {
        if (!c.missing.empty()) {
            std::printf("peer missing: %s: %s\n", full_name(c).c_str(), c.missing.c_str());
            continue;
        }
        // Manual time makes the library use what time_contender passes to SetIterationTime. The
        // unit affects the console output; the reporter converts it back to nanoseconds.
        benchmark::RegisterBenchmark(full_name(c).c_str(), time_contender, &c, batch)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    ratio_reporter reporter(batch);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Opened after the benchmarks have run; a null summary makes print_ratios write the table
    // alone.
    FILE *summary = summary_path != nullptr ? std::fopen(summary_path, "w") : nullptr;
    std::printf("\nEach timed iteration runs %ld jobs; times are per job.\n", batch);
    print_ratios(all, reporter.results(), summary);
    if (summary != nullptr) {
        std::fclose(summary);
    }
    return 0;
}

} // namespace bench
