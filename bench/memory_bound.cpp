// The many-core memory bound: one thread per processor given, each pinned to
// it and streaming a B of its own in the kernel's order, all started together.
// The window opens when the last thread has started; every thread streams
// until each has made its passes wholly inside it, so that all of them stream
// at once throughout what is measured, as N copies of matbench run at once. What they can get from the shared memory
// system at most, as GB/s and as the GFLOPS that rate of B allows.
//
//   memory_bound [--passes P] [--ahead BYTES] [--cap GFLOPS] [--last CPU] CPU [CPU ...]
//
// With --cap, no thread streams faster than that rate of B (in the GFLOPS it
// allows), a column at a time: what N copies that each go no faster than one
// copy can get from memory together.
//
// With --last, the thread on that processor (one of those given) begins its
// last counted pass only once every other thread has counted one pass more
// than P: it ends last whatever else the machine runs, which shows that the
// window is the last thread's and that the others stream on until then. Its
// own rate then includes that wait; it is a check, not a measurement.
//
// Each copy's passes are timed twice: on the wall clock, the window in which
// all stream together, and on its thread's own CPU clock, as matbench times
// itself. Where a processor is taken from the program (other guests of a
// virtual machine, steal), the wall clock counts that time and the CPU clock
// does not, so only the CPU-time rates are of the same kind as matbench's.
// The line gives both: gflops and gb_per_s on the wall clock, cpu_gflops and
// cpu_gb_per_s on the threads' CPU clocks, and each copy's seconds on both.
//
// Prints one line of JSON. Status 2 for a bad command line or a processor
// that a thread cannot be pinned to, 1 when the arrays or threads cannot be
// had.

#include "benchmark/kernel.hpp"
#include "benchmark/workspace.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

using namespace matbench;

namespace {

using Clock = std::chrono::steady_clock;
using StreamedB = Matrix<double, LDA>;

// At ~10 GB/s per thread a pass over B (33.6 MB) takes 3.4 ms: 400 passes
// take 1.3 s, long against the threads' skew at start and end and a
// scheduler tick, short enough for a sweep over copy counts.
constexpr int DEFAULT_PASSES = 400;
constexpr long MAX_PASSES = 1000000;
// Prefetch distances up to a column of B and beyond; 0 asks for none.
constexpr long MAX_AHEAD_BYTES = 1 << 20;
// A cap far above any core's stream, so that any real one-copy rate fits.
constexpr double MAX_CAP_GFLOPS = 1000.0;
// Bytes of one column of B, the unit of a capped stream's pace.
constexpr double BYTES_PER_COLUMN = 8.0 * N;
// Bytes each pass reads: the kernel's N × N elements of B, 8 bytes each.
constexpr double BYTES_PER_PASS = 8.0 * N * N;
// One update, a multiply and an add, per element of B read.
constexpr double OPERATIONS_PER_BYTE = 2.0 / 8.0;
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
constexpr std::size_t ALLOCATED_BYTES = (sizeof(StreamedB) + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
constexpr int USAGE_STATUS = 2;
constexpr int RESOURCE_STATUS = 1;

// One copy of the stream: its processor, its B and what it measured.
struct Copy {
    int cpu = 0;
    pthread_t thread{};
    int pin_error = 0;
    StreamedB* b = nullptr;
    Clock::time_point start;
    // The end of each of its passes, in order; room for its own passes is
    // made before the start.
    std::vector<Clock::time_point> ends;
    // Its thread's CPU time at the end of each pass, beside `ends`.
    std::vector<double> cpu_ends;
    // Its first pass that began inside the window, and that beginning.
    std::size_t first_inside = 0;
    Clock::time_point inside_start;
    double inside_cpu_start = 0.0;
    int ran_on = -1;
    std::uint64_t sink = 0;
    // Its passes that lay wholly inside the window, and their time.
    int counted = 0;
    double seconds = 0.0;
    double cpu_seconds = 0.0;
    // Its passes made inside the window so far, read by a copy held back.
    std::atomic<int> made_inside{0};
};

// Distinct processors below CPU_SETSIZE only, so this holds every copy.
Copy copies[CPU_SETSIZE];
int copy_count = 0;
int passes = DEFAULT_PASSES;
std::uintptr_t ahead_bytes = PREFETCH_AHEAD_BYTES;
// 0: no cap.
double cap_gflops = 0.0;
// The processor of the copy held back to end last; -1: none.
long last_cpu = -1;
pthread_barrier_t barrier;
// Set by the main thread between the two barrier waits: whether every copy
// was pinned and has its B.
bool all_ready = false;
// The copies that have started: the window opens when all have. The copies
// that have not yet made their passes inside it; the last one to make them
// sets `stop`, and every copy ends at its next pass's end.
std::atomic<int> started{0};
std::atomic<int> short_of_passes{0};
std::atomic<bool> stop{false};

int fail_usage(const char* message, const char* argument) {
    std::fprintf(stderr,
                 "memory_bound: %s%s\nusage: memory_bound [--passes P] [--ahead BYTES] [--cap GFLOPS] [--last CPU] "
                 "CPU [CPU ...]\n",
                 message, argument);
    return USAGE_STATUS;
}

// A number of decimal digits only, in [low, high], or -1.
long parse_number(const char* text, long low, long high) {
    if (*text < '0' || *text > '9') {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        return -1;
    }
    return value;
}

// A decimal number in (0, MAX_CAP_GFLOPS], or -1.
double parse_rate(const char* text) {
    if ((*text < '0' || *text > '9') && *text != '.') {
        return -1.0;
    }
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(value > 0.0 && value <= MAX_CAP_GFLOPS)) {
        return -1.0;
    }
    return value;
}

bool already_given(int cpu) {
    for (int i = 0; i < copy_count; ++i) {
        if (copies[i].cpu == cpu) {
            return true;
        }
    }
    return false;
}

// Fills passes and the copies' processors; 0, or the status to end with.
int parse_arguments(int argc, char** argv) {
    const char* last_given = "";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0) {
            if (++i == argc) {
                return fail_usage("--passes needs a number", "");
            }
            const long value = parse_number(argv[i], 1, MAX_PASSES);
            if (value < 0) {
                return fail_usage("passes must be a whole number from 1 to 1000000: ", argv[i]);
            }
            passes = static_cast<int>(value);
            continue;
        }
        if (std::strcmp(argv[i], "--ahead") == 0) {
            if (++i == argc) {
                return fail_usage("--ahead needs a number of bytes", "");
            }
            const long value = parse_number(argv[i], 0, MAX_AHEAD_BYTES);
            if (value < 0) {
                return fail_usage("ahead must be a whole number of bytes from 0 to 1048576: ", argv[i]);
            }
            ahead_bytes = static_cast<std::uintptr_t>(value);
            continue;
        }
        if (std::strcmp(argv[i], "--cap") == 0) {
            if (++i == argc) {
                return fail_usage("--cap needs a rate in GFLOPS", "");
            }
            cap_gflops = parse_rate(argv[i]);
            if (cap_gflops <= 0.0) {
                return fail_usage("cap must be a number of GFLOPS above 0, up to 1000: ", argv[i]);
            }
            continue;
        }
        if (std::strcmp(argv[i], "--last") == 0) {
            if (++i == argc) {
                return fail_usage("--last needs a processor", "");
            }
            last_cpu = parse_number(argv[i], 0, CPU_SETSIZE - 1);
            if (last_cpu < 0) {
                return fail_usage("not a processor it can be pinned to: ", argv[i]);
            }
            last_given = argv[i];
            continue;
        }
        const long cpu = parse_number(argv[i], 0, CPU_SETSIZE - 1);
        if (cpu < 0) {
            return fail_usage("not a processor it can be pinned to: ", argv[i]);
        }
        if (already_given(static_cast<int>(cpu))) {
            return fail_usage("processor given twice: ", argv[i]);
        }
        copies[copy_count++].cpu = static_cast<int>(cpu);
    }
    if (copy_count == 0) {
        return fail_usage("no processor given", "");
    }
    if (last_cpu >= 0 && !already_given(static_cast<int>(last_cpu))) {
        return fail_usage("the processor of --last is not among those given: ", last_given);
    }
    return 0;
}

// The calling thread's CPU time in seconds.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A B of the thread's own, every page written by it: first touch puts the
// pages on its NUMA node, and no page fault falls in the timed interval.
// Aligned to and rounded up to whole huge pages, which it asks for, as
// matbench asks for its matrices.
StreamedB* allocate_b() {
    void* memory = std::aligned_alloc(HUGE_PAGE_BYTES, ALLOCATED_BYTES);
    if (memory == nullptr) {
        return nullptr;
    }
    static_cast<void>(madvise(memory, ALLOCATED_BYTES, MADV_HUGEPAGE));
    // The allocation itself creates the matrix, a type without a constructor.
    auto* b = static_cast<StreamedB*>(memory);
    std::fill(std::begin(b->data), std::end(b->data), 1.0);
    return b;
}

// Asks for the cache line at an address that may lie past the matrix: as in
// the kernel, nothing is read and nothing can fault.
void prefetch_at(std::uintptr_t address) {
    __builtin_prefetch(reinterpret_cast<const void*>(address));  // NOLINT(performance-no-int-to-ptr)
}

// A capped stream's pace: on average no faster than the cap. A column that
// ends early waits for its moment; a late one may be made up for, by at most
// CATCH_UP_COLUMNS columns, so that jitter does not pull the stream below
// its cap, nor a starved stream sprint past it for long.
constexpr int CATCH_UP_COLUMNS = 64;

struct Pace {
    Clock::duration per_column{};
    Clock::time_point last{};

    void wait() {
        const Clock::time_point allowed = last + per_column;
        Clock::time_point now = Clock::now();
        while (now < allowed) {
            now = Clock::now();
        }
        last = std::max(allowed, now - CATCH_UP_COLUMNS * per_column);
    }
};

// All of B once, column after column and rows within, one prefetch per cache
// line `ahead` bytes ahead as the kernel makes it (none without Prefetch),
// and one 8-byte scalar load per element into four independent chains: only
// the loads and the memory set the pace, or the cap where Paced.
template <bool Prefetch, bool Paced>
void stream_pass(StreamedB& b, std::uintptr_t ahead, std::uint64_t (&chains)[4], Pace& pace) {
    for (int k = 1; k <= N; ++k) {
        for (int line = 1; line <= N; line += ROWS_PER_LINE) {
            if constexpr (Prefetch) {
                prefetch_at(reinterpret_cast<std::uintptr_t>(&b(line, k)) + ahead);
            }
            for (int m = 0; m < ROWS_PER_LINE; ++m) {
                chains[m % 4] ^= std::bit_cast<std::uint64_t>(b(line + m, k));
            }
        }
        if constexpr (Paced) {
            pace.wait();
        }
    }
}

void stream_pass(StreamedB& b, std::uint64_t (&chains)[4], Pace& pace) {
    if (ahead_bytes == 0 && cap_gflops == 0.0) {
        stream_pass<false, false>(b, 0, chains, pace);
    } else if (ahead_bytes == 0) {
        stream_pass<false, true>(b, 0, chains, pace);
    } else if (cap_gflops == 0.0) {
        stream_pass<true, false>(b, ahead_bytes, chains, pace);
    } else {
        stream_pass<true, true>(b, ahead_bytes, chains, pace);
    }
}

// Holds the copy of --last until every other copy has counted one pass more
// than its own, so that it ends last, after each of them has gone on.
void wait_for_the_others(const Copy& copy) {
    for (int i = 0; i < copy_count; ++i) {
        if (&copies[i] != &copy) {
            while (copies[i].made_inside.load() <= passes) {
            }
        }
    }
}

// Passes until every copy has made its own inside the window: a copy that
// has made them goes on streaming, so that the others never stream with
// fewer beside them. A pass is inside when it begins after every copy has
// started. The copy that makes its passes last reads the clock again after it
// has said so, so every other copy's passes end by then; `stop` is only set
// once every copy has made its passes.
void stream_until_all_done(Copy& copy, std::uint64_t (&chains)[4]) {
    Pace pace{cap_gflops == 0.0 ? Clock::duration{}
                                : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                      BYTES_PER_COLUMN * OPERATIONS_PER_BYTE / (cap_gflops * 1e9))),
              copy.start};
    bool inside = false;
    int made = 0;
    for (;;) {
        if (!inside && started.load() == copy_count) {
            inside = true;
            copy.first_inside = copy.ends.size();
            copy.inside_start = Clock::now();
            copy.inside_cpu_start = thread_cpu_seconds();
        }
        if (inside && made == passes - 1 && copy.cpu == last_cpu) {
            wait_for_the_others(copy);
        }
        stream_pass(*copy.b, chains, pace);
        Clock::time_point end = Clock::now();
        if (inside) {
            copy.made_inside.store(++made);
        }
        const bool last = inside && made == passes && short_of_passes.fetch_sub(1) == 1;
        if (last) {
            end = Clock::now();
        }
        copy.ends.push_back(end);
        copy.cpu_ends.push_back(thread_cpu_seconds());
        if (last) {
            stop.store(true);
            return;
        }
        if (stop.load()) {
            return;
        }
    }
}

void* run_copy(void* argument) {
    Copy& copy = *static_cast<Copy*>(argument);
    copy.pin_error = pin_to(copy.cpu);
    if (copy.pin_error == 0) {
        copy.b = allocate_b();
        copy.ends.reserve(static_cast<std::size_t>(passes));
        copy.cpu_ends.reserve(static_cast<std::size_t>(passes));
    }
    pthread_barrier_wait(&barrier);
    pthread_barrier_wait(&barrier);
    if (!all_ready) {
        return nullptr;
    }
    copy.start = Clock::now();
    started.fetch_add(1);
    std::uint64_t chains[4] = {0, 0, 0, 0};
    stream_until_all_done(copy, chains);
    copy.ran_on = sched_getcpu();
    copy.sink = chains[0] ^ chains[1] ^ chains[2] ^ chains[3];
    return nullptr;
}

// Whether every copy is pinned and has its B; says why not for the first
// that is not.
int readiness_status() {
    for (int i = 0; i < copy_count; ++i) {
        if (copies[i].pin_error != 0) {
            std::fprintf(stderr, "memory_bound: cannot pin a thread to processor %d: %s\n", copies[i].cpu,
                         std::strerror(copies[i].pin_error));
            return USAGE_STATUS;
        }
    }
    for (int i = 0; i < copy_count; ++i) {
        if (copies[i].b == nullptr) {
            std::fprintf(stderr, "memory_bound: no memory for the array of processor %d\n", copies[i].cpu);
            return RESOURCE_STATUS;
        }
    }
    return 0;
}

// The threads already started wait at a barrier that can no longer fill:
// only ending the process ends them.
void start_threads() {
    for (int i = 0; i < copy_count; ++i) {
        if (pthread_create(&copies[i].thread, nullptr, run_copy, &copies[i]) != 0) {
            std::fprintf(stderr, "memory_bound: cannot start the thread for processor %d\n", copies[i].cpu);
            std::exit(RESOURCE_STATUS);
        }
    }
}

// Starts every copy, lets them all go at once when all are ready, and waits
// for them; 0, or the status to end with.
int run_copies() {
    started.store(0);
    short_of_passes.store(copy_count);
    pthread_barrier_init(&barrier, nullptr, static_cast<unsigned>(copy_count) + 1);
    start_threads();
    pthread_barrier_wait(&barrier);
    const int status = readiness_status();
    all_ready = status == 0;
    pthread_barrier_wait(&barrier);
    for (int i = 0; i < copy_count; ++i) {
        pthread_join(copies[i].thread, nullptr);
        std::free(copies[i].b);
    }
    pthread_barrier_destroy(&barrier);
    return status;
}

double seconds_since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// The window in which every copy streamed: from the last copy's start to the
// moment the last copy had made its passes inside it, while the others still
// streamed.
Clock::time_point window_start() {
    Clock::time_point start = copies[0].start;
    for (int i = 1; i < copy_count; ++i) {
        start = std::max(start, copies[i].start);
    }
    return start;
}

Clock::time_point own_passes_end(const Copy& copy) {
    return copy.ends[copy.first_inside + static_cast<std::size_t>(passes) - 1];
}

Clock::time_point window_end() {
    Clock::time_point end = own_passes_end(copies[0]);
    for (int i = 1; i < copy_count; ++i) {
        end = std::max(end, own_passes_end(copies[i]));
    }
    return end;
}

// Each copy's passes that lay wholly inside the window, at least its own,
// and their time.
void count_passes(Clock::time_point end) {
    for (int i = 0; i < copy_count; ++i) {
        Copy& copy = copies[i];
        const auto first = copy.ends.begin() + static_cast<std::ptrdiff_t>(copy.first_inside);
        const auto after = std::upper_bound(first, copy.ends.end(), end);
        copy.counted = static_cast<int>(after - first);
        copy.seconds = seconds_since(copy.inside_start, *(after - 1));
        const auto last = static_cast<std::size_t>(after - copy.ends.begin()) - 1;
        copy.cpu_seconds = copy.cpu_ends[last] - copy.inside_cpu_start;
    }
}

// The aggregate rate: the sum of the copies' own rates inside the window,
// each over its seconds on one clock (Copy::seconds or Copy::cpu_seconds).
double gb_per_s(double Copy::*seconds) {
    double total = 0.0;
    for (int i = 0; i < copy_count; ++i) {
        total += copies[i].counted * BYTES_PER_PASS / (copies[i].*seconds) * 1e-9;
    }
    return total;
}

void print_field(const char* name, int Copy::*field) {
    std::printf(", \"%s\": [", name);
    for (int i = 0; i < copy_count; ++i) {
        std::printf("%s%d", i == 0 ? "" : ", ", copies[i].*field);
    }
    std::printf("]");
}

void print_seconds(const char* name, double Copy::*field) {
    std::printf(", \"%s\": [", name);
    for (int i = 0; i < copy_count; ++i) {
        std::printf("%s%.9g", i == 0 ? "" : ", ", copies[i].*field);
    }
    std::printf("]");
}

void print_result(double seconds) {
    const double rate = gb_per_s(&Copy::seconds);
    const double cpu_rate = gb_per_s(&Copy::cpu_seconds);
    std::printf("{\"copies\": %d", copy_count);
    print_field("cpus", &Copy::cpu);
    std::printf(
        ", \"passes\": %d, \"ahead_bytes\": %llu, \"cap_gflops\": %.9g, \"seconds\": %.9g, \"gb_per_s\": %.9g, "
        "\"gflops\": %.9g",
        passes, static_cast<unsigned long long>(ahead_bytes), cap_gflops, seconds, rate, rate * OPERATIONS_PER_BYTE);
    print_field("ran_on", &Copy::ran_on);
    print_field("copy_passes", &Copy::counted);
    print_seconds("copy_seconds", &Copy::seconds);
    print_seconds("copy_cpu_seconds", &Copy::cpu_seconds);
    std::printf(", \"cpu_gb_per_s\": %.9g, \"cpu_gflops\": %.9g}\n", cpu_rate, cpu_rate * OPERATIONS_PER_BYTE);
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = parse_arguments(argc, argv); status != 0) {
        return status;
    }
    if (const int status = run_copies(); status != 0) {
        return status;
    }
    const Clock::time_point end = window_end();
    count_passes(end);
    print_result(seconds_since(window_start(), end));
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : RESOURCE_STATUS;
}
