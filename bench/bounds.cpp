// What the machine allows the kernel: the same scalar update with its columns
// resident in L1 (the core bound); B read in the kernel's order from the real
// workspace with scalar loads, with and without a software prefetch (the
// memory bound); and the kernel's own nest on a B small enough to stay in a
// cache (the kernel's ceiling without memory traffic).

#include "benchmark/kernel.hpp"
#include "benchmark/workspace.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

using namespace matbench;

namespace {

// Rows of the L1-resident columns: one column of A and one of B take 16 KB.
constexpr int RESIDENT_ROWS = 1024;
// Passes over all of B per iteration of the memory benchmarks; the kernel
// makes N of them.
constexpr int STREAM_PASSES = 64;

// Two operations per update of the kernel; one update per element of B read.
double giga_operations(double updates) { return 2.0 * updates * 1e-9; }

// The kernel's update body, strips of four rows, on columns that stay in L1.
void BM_core_bound(benchmark::State& state) {
    initialise_workspace();
    for (auto _ : state) {
        for (int k = 1; k <= 64; ++k) {
            const double c = C(k, 1);
            for (int l = 1; l <= RESIDENT_ROWS; l += 4) {
                for (int m = l; m <= l + 3; ++m) {
                    const double p = B(m, 1) * c;
                    A(m, 1) = p + A(m, 1);
                }
            }
        }
        benchmark::ClobberMemory();
    }
    const double updates = 64.0 * RESIDENT_ROWS * static_cast<double>(state.iterations());
    state.counters["GFLOPS"] = benchmark::Counter(giga_operations(updates), benchmark::Counter::kIsRate);
}

// Asks for the cache line at an address that may lie past the matrix.
void prefetch_at(std::uintptr_t address) {
    __builtin_prefetch(reinterpret_cast<const void*>(address));  // NOLINT(performance-no-int-to-ptr)
}

// B column after column, all of B once per pass, one 8-byte scalar load per
// element into four independent integer chains, so that only the loads and
// the memory behind them set the pace. With a distance, each cache line of B
// is also asked for that many bytes ahead, as the kernel does; with none,
// only the hardware prefetcher helps.
template <std::uintptr_t AheadBytes>
void BM_memory_bound_scalar(benchmark::State& state) {
    initialise_workspace();
    for (auto _ : state) {
        std::uint64_t s[4] = {0, 0, 0, 0};
        for (int pass = 0; pass < STREAM_PASSES; ++pass) {
            for (int k = 1; k <= N; ++k) {
                for (int line = 1; line <= N; line += ROWS_PER_LINE) {
                    if constexpr (AheadBytes != 0) {
                        prefetch_at(reinterpret_cast<std::uintptr_t>(&B(line, k)) + AheadBytes);
                    }
                    for (int m = 0; m < ROWS_PER_LINE; ++m) {
                        s[m % 4] ^= std::bit_cast<std::uint64_t>(B(line + m, k));
                    }
                }
            }
        }
        benchmark::DoNotOptimize(s);
    }
    const double elements = static_cast<double>(STREAM_PASSES) * N * N * static_cast<double>(state.iterations());
    state.counters["GFLOPS"] = benchmark::Counter(giga_operations(elements), benchmark::Counter::kIsRate);
    state.counters["GBps"] = benchmark::Counter(8.0 * elements * 1e-9, benchmark::Counter::kIsRate);
}

// The workspace's B reduced to its first Columns columns, reused in turn, so
// that the kernel's unchanged nest reads a B that fits in a cache.
template <int Columns>
struct ResidentB {
    const double& operator()(int i, int k) const { return B(i, (k - 1) % Columns + 1); }
};

// The kernel's prefetch, the same distance ahead in the order the resident
// columns are read: past the last of them it asks for the first ones again,
// not for the columns of B beyond them, which would come from memory.
template <int Columns>
void prefetch_ahead(const ResidentB<Columns>& resident, int i, int k) {
    constexpr std::uintptr_t RESIDENT_BYTES = sizeof(double) * LDA * Columns;
    const auto first = reinterpret_cast<std::uintptr_t>(&B(1, 1));
    std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(&resident(i, k)) + PREFETCH_AHEAD_BYTES;
    if (ahead >= first + RESIDENT_BYTES) {
        ahead -= RESIDENT_BYTES;
    }
    prefetch_at(ahead);
}

// The kernel itself, prefetch included, over the full order with B held in
// a cache: what the loop reaches when memory costs nothing.
template <int Columns>
void BM_kernel_ceiling(benchmark::State& state) {
    initialise_workspace();
    const ResidentB<Columns> resident;
    for (auto _ : state) {
        multiply<N>(A, resident, C);
        benchmark::ClobberMemory();
    }
    const double updates = static_cast<double>(N) * N * N * static_cast<double>(state.iterations());
    state.counters["GFLOPS"] = benchmark::Counter(giga_operations(updates), benchmark::Counter::kIsRate);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void stream_wide(std::uint64_t* out) {
    __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int pass = 0; pass < STREAM_PASSES; ++pass) {
        for (int k = 1; k <= N; ++k) {
            const double* column = &B(1, k);
            for (std::ptrdiff_t i = 0; i < N; i += 16) {
                for (std::ptrdiff_t v = 0; v < 4; ++v) {
                    const auto* p = reinterpret_cast<const __m256i*>(column + i + 4 * v);
                    s[v] = _mm256_xor_si256(s[v], _mm256_loadu_si256(p));
                }
            }
        }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_xor_si256(_mm256_xor_si256(s[0], s[1]), _mm256_xor_si256(s[2], s[3])));
}
#elif defined(__aarch64__)
// Every AArch64 processor has 16-byte NEON loads; wider SVE ones are not
// universal.
void stream_wide(std::uint64_t* out) {
    uint64x2_t s[4] = {vdupq_n_u64(0), vdupq_n_u64(0), vdupq_n_u64(0), vdupq_n_u64(0)};
    for (int pass = 0; pass < STREAM_PASSES; ++pass) {
        for (int k = 1; k <= N; ++k) {
            const auto* column = reinterpret_cast<const std::uint64_t*>(&B(1, k));
            for (std::ptrdiff_t i = 0; i < N; i += 8) {
                for (std::ptrdiff_t v = 0; v < 4; ++v) {
                    s[v] = veorq_u64(s[v], vld1q_u64(column + i + 2 * v));
                }
            }
        }
    }
    vst1q_u64(out, veorq_u64(veorq_u64(s[0], s[1]), veorq_u64(s[2], s[3])));
}
#endif

// The same order with the widest loads (32 bytes with AVX2, 16 with NEON),
// for reference.
void BM_memory_bound_wide(benchmark::State& state) {
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2");
        return;
    }
#endif
    initialise_workspace();
    for (auto _ : state) {
        std::uint64_t out[4];
        stream_wide(out);
        benchmark::DoNotOptimize(out);
    }
    const double elements = static_cast<double>(STREAM_PASSES) * N * N * static_cast<double>(state.iterations());
    state.counters["GBps"] = benchmark::Counter(8.0 * elements * 1e-9, benchmark::Counter::kIsRate);
}

// 16 columns of B (263 KB) stay in L2 beside A's column. 256 (4.2 MB) are
// beyond any core's L2 and stay in a last-level cache that other cores, or
// other guests, share: 1024 (16.8 MB) did not stay in a 32 MB one shared
// with other guests, and the kernel ran as fast as that "ceiling".
constexpr int L2_COLUMNS = 16;
constexpr int LLC_COLUMNS = 256;

}  // namespace

BENCHMARK(BM_core_bound);
BENCHMARK_TEMPLATE(BM_kernel_ceiling, L2_COLUMNS)->Iterations(1);
BENCHMARK_TEMPLATE(BM_kernel_ceiling, LLC_COLUMNS)->Iterations(1);
BENCHMARK(BM_memory_bound_wide);

namespace {

// The distances of the scalar streams: none, a few short of and beyond the
// kernel's, and the kernel's own (in `main`) wherever it is not listed.
constexpr std::array<std::uintptr_t, 8> LISTED_AHEAD_BYTES = {0, 1536, 3072, 6144, 12288, 24576, 49152, 98304};
constexpr bool KERNEL_DISTANCE_LISTED =
    std::find(LISTED_AHEAD_BYTES.begin(), LISTED_AHEAD_BYTES.end(), PREFETCH_AHEAD_BYTES) != LISTED_AHEAD_BYTES.end();

// Named as a template instance, as the tools that read the results expect.
template <std::uintptr_t AheadBytes>
void register_stream() {
    const std::string name = "BM_memory_bound_scalar<" + std::to_string(AheadBytes) + ">";
    benchmark::RegisterBenchmark(name.c_str(), BM_memory_bound_scalar<AheadBytes>);
}

template <std::size_t... I>
void register_listed_streams(std::index_sequence<I...> /*indices*/) {
    (register_stream<LISTED_AHEAD_BYTES[I]>(), ...);
}

}  // namespace

int main(int argc, char** argv) {
    register_listed_streams(std::make_index_sequence<LISTED_AHEAD_BYTES.size()>{});
    if constexpr (!KERNEL_DISTANCE_LISTED) {
        register_stream<PREFETCH_AHEAD_BYTES>();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
