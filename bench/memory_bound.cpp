// The many-core memory bound: one thread per processor given, each pinned to
// it and streaming a B of its own in the kernel's order, all started together
// and timed together. What N copies of matbench can get from the shared
// memory system at most, as GB/s and as the GFLOPS that rate of B allows.
//
//   memory_bound [--passes P] CPU [CPU ...]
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
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

using namespace matbench;

namespace {

using Clock = std::chrono::steady_clock;
using StreamedB = Matrix<double, LDA>;

// At ~10 GB/s per thread a pass over B (33.6 MB) takes 3.4 ms: 400 passes
// take 1.3 s, long against the threads' skew at start and end and a
// scheduler tick, short enough for a sweep over copy counts.
constexpr int DEFAULT_PASSES = 400;
constexpr long MAX_PASSES = 1000000;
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
    Clock::time_point end;
    int ran_on = -1;
    std::uint64_t sink = 0;
};

// Distinct processors below CPU_SETSIZE only, so this holds every copy; no
// allocation besides the copies' own B.
Copy copies[CPU_SETSIZE];
int copy_count = 0;
int passes = DEFAULT_PASSES;
pthread_barrier_t barrier;
// Set by the main thread between the two barrier waits: whether every copy
// was pinned and has its B.
bool all_ready = false;

int fail_usage(const char* message, const char* argument) {
    std::fprintf(stderr, "memory_bound: %s%s\nusage: memory_bound [--passes P] CPU [CPU ...]\n", message, argument);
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
        const long cpu = parse_number(argv[i], 0, CPU_SETSIZE - 1);
        if (cpu < 0) {
            return fail_usage("not a processor it can be pinned to: ", argv[i]);
        }
        if (already_given(static_cast<int>(cpu))) {
            return fail_usage("processor given twice: ", argv[i]);
        }
        copies[copy_count++].cpu = static_cast<int>(cpu);
    }
    return copy_count == 0 ? fail_usage("no processor given", "") : 0;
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

// All of B once, column after column and rows within, one prefetch per cache
// line as the kernel makes it, and one 8-byte scalar load per element into
// four independent chains: only the loads and the memory set the pace.
void stream_pass(StreamedB& b, std::uint64_t (&chains)[4]) {
    for (int k = 1; k <= N; ++k) {
        for (int line = 1; line <= N; line += ROWS_PER_LINE) {
            prefetch_ahead(b, line, k);
            for (int m = 0; m < ROWS_PER_LINE; ++m) {
                chains[m % 4] ^= std::bit_cast<std::uint64_t>(b(line + m, k));
            }
        }
    }
}

void* run_copy(void* argument) {
    Copy& copy = *static_cast<Copy*>(argument);
    copy.pin_error = pin_to(copy.cpu);
    if (copy.pin_error == 0) {
        copy.b = allocate_b();
    }
    pthread_barrier_wait(&barrier);
    pthread_barrier_wait(&barrier);
    if (!all_ready) {
        return nullptr;
    }
    copy.start = Clock::now();
    std::uint64_t chains[4] = {0, 0, 0, 0};
    for (int pass = 0; pass < passes; ++pass) {
        stream_pass(*copy.b, chains);
    }
    copy.end = Clock::now();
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

// The common start: the first copy to leave the barrier.
Clock::time_point common_start() {
    Clock::time_point start = copies[0].start;
    for (int i = 1; i < copy_count; ++i) {
        start = copies[i].start < start ? copies[i].start : start;
    }
    return start;
}

double seconds_since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// The last copy's end: the copies' bytes all took that long.
double elapsed_seconds() {
    const Clock::time_point start = common_start();
    double seconds = 0.0;
    for (int i = 0; i < copy_count; ++i) {
        const double own = seconds_since(start, copies[i].end);
        seconds = own > seconds ? own : seconds;
    }
    return seconds;
}

void print_cpus(const char* name, int Copy::*field) {
    std::printf(", \"%s\": [", name);
    for (int i = 0; i < copy_count; ++i) {
        std::printf("%s%d", i == 0 ? "" : ", ", copies[i].*field);
    }
    std::printf("]");
}

void print_copy_seconds() {
    const Clock::time_point start = common_start();
    std::printf(", \"copy_seconds\": [");
    for (int i = 0; i < copy_count; ++i) {
        std::printf("%s%.9g", i == 0 ? "" : ", ", seconds_since(start, copies[i].end));
    }
    std::printf("]");
}

// The aggregate rate: every copy's bytes over the common interval.
void print_result() {
    const double seconds = elapsed_seconds();
    const double gb_per_s = copy_count * static_cast<double>(passes) * BYTES_PER_PASS / seconds * 1e-9;
    std::printf("{\"copies\": %d", copy_count);
    print_cpus("cpus", &Copy::cpu);
    std::printf(", \"passes\": %d, \"seconds\": %.9g, \"gb_per_s\": %.9g, \"gflops\": %.9g", passes, seconds, gb_per_s,
                gb_per_s * OPERATIONS_PER_BYTE);
    print_cpus("ran_on", &Copy::ran_on);
    print_copy_seconds();
    std::printf("}\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = parse_arguments(argc, argv); status != 0) {
        return status;
    }
    if (const int status = run_copies(); status != 0) {
        return status;
    }
    print_result();
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : RESOURCE_STATUS;
}
