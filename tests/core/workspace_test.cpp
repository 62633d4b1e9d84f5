#include "benchmark/workspace.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace matbench;

namespace {

// Each madvise(2) call of this process, as it was made: its range, its
// advice and how many pages of the range were in memory at that moment.
struct Advice {
    std::uintptr_t start;
    std::size_t length;
    int advice;
    std::size_t resident;
};

constexpr std::size_t MAX_ADVICE = 32;
Advice ADVICE[MAX_ADVICE];
std::size_t ADVICE_COUNT = 0;

std::size_t pages_not_resident(const void* object, std::size_t bytes);

}  // namespace

// Seen by the workspace in place of the C library's, which it calls on:
// the kernel's own handling of the hint is what the program gets.
extern "C" int madvise(void* addr, std::size_t len, int advice) noexcept {
    if (ADVICE_COUNT < MAX_ADVICE) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t pages = (len + page - 1) / page;
        ADVICE[ADVICE_COUNT++] = {reinterpret_cast<std::uintptr_t>(addr), len, advice,
                                  pages - pages_not_resident(addr, len)};
    }
    using Function = int(void*, std::size_t, int);
    auto* const next = reinterpret_cast<Function*>(dlsym(RTLD_NEXT, "madvise"));
    return next(addr, len, advice);
}

namespace {

// The pages of an object that are not in memory, by mincore(2).
std::size_t pages_not_resident(const void* object, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(object) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(object) + bytes;
    std::vector<unsigned char> resident((end - start + page - 1) / page);
    auto* first_page = reinterpret_cast<void*>(start);  // NOLINT(performance-no-int-to-ptr)
    if (mincore(first_page, end - start, resident.data()) != 0) {
        ADD_FAILURE() << "mincore failed";
        return resident.size();
    }
    return static_cast<std::size_t>(
        std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1U) == 0; }));
}

class WorkspaceTest : public ::testing::Test {
protected:
    // Residency is taken right after the fill: a later read of a page that
    // the fill left out would map the zero page and show it resident.
    static void SetUpTestSuite() {
        initialise_workspace();
        NOT_RESIDENT = {{"A", pages_not_resident(&A, sizeof A)},
                        {"B", pages_not_resident(&B, sizeof B)},
                        {"C", pages_not_resident(&C, sizeof C)}};
    }

    // Each matrix's name and how many of its pages were not in memory.
    static inline std::vector<std::pair<std::string, std::size_t>> NOT_RESIDENT;
};

struct Element {
    int i;
    int j;
    double b;
};

// B and C share their values; A is zero everywhere after initialisation.
TEST_F(WorkspaceTest, CornersDiagonalAndEdges) {
    const Element cases[] = {
        {1, 1, 2048.0},    {2048, 1, 1.0},    {1, 2048, 1.0}, {2048, 2048, 1.0},
        {1024, 3, 1025.0}, {3, 1024, 1025.0}, {2, 2, 2047.0}, {1024, 1024, 1025.0},
        {2047, 2047, 2.0}, {1, 2, 2047.0},    {2, 1, 2047.0}, {17, 1500, 549.0},
    };
    for (const auto& e : cases) {
        SCOPED_TRACE(testing::Message() << "(" << e.i << ", " << e.j << ")");
        EXPECT_EQ(A(e.i, e.j), 0.0);
        EXPECT_EQ(B(e.i, e.j), e.b);
        EXPECT_EQ(C(e.i, e.j), static_cast<float>(e.b));
    }
}

TEST_F(WorkspaceTest, EveryElementDependsOnTheLargerIndexOnly) {
    for (int j = 1; j <= N; ++j) {
        for (int i = 1; i <= N; ++i) {
            const double v = N + 1 - std::max(i, j);
            ASSERT_EQ(B(i, j), v) << i << ", " << j;
            ASSERT_EQ(static_cast<double>(C(i, j)), v) << i << ", " << j;
            ASSERT_EQ(A(i, j), 0.0) << i << ", " << j;
        }
    }
}

TEST_F(WorkspaceTest, SpareRowsStayZero) {
    for (int j = 1; j <= N; ++j) {
        for (int i = N + 1; i <= LDA; ++i) {
            ASSERT_EQ(A(i, j), 0.0) << i << ", " << j;
            ASSERT_EQ(B(i, j), 0.0) << i << ", " << j;
        }
        for (int i = N + 1; i <= LDC; ++i) {
            ASSERT_EQ(C(i, j), 0.0F) << i << ", " << j;
        }
    }
}

// Every page of the three matrices is in memory once they are filled, so
// that none is first touched, and faulted in, inside the measured interval.
TEST_F(WorkspaceTest, EveryPageIsResidentAfterTheFill) {
    ASSERT_EQ(NOT_RESIDENT.size(), 3U);
    for (const auto& [name, pages] : NOT_RESIDENT) {
        EXPECT_EQ(pages, 0U) << "pages of " << name;
    }
}

// Each matrix is given the huge-page hint over every whole 2 MB page that it
// holds, and over nothing outside it, before its first page is touched.
TEST_F(WorkspaceTest, HugePagesAreAskedForBeforeTheFill) {
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    const std::pair<const char*, std::pair<const void*, std::size_t>> matrices[] = {
        {"A", {&A, sizeof A}}, {"B", {&B, sizeof B}}, {"C", {&C, sizeof C}}};
    for (const auto& [name, object] : matrices) {
        SCOPED_TRACE(name);
        const auto begin = reinterpret_cast<std::uintptr_t>(object.first);
        const std::uintptr_t end = begin + object.second;
        const std::uintptr_t first_whole = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        const std::uintptr_t last_whole = end & ~(HUGE_PAGE - 1);
        const Advice* found = nullptr;
        for (std::size_t i = 0; i < ADVICE_COUNT; ++i) {
            const Advice& a = ADVICE[i];
            if (a.advice == MADV_HUGEPAGE && a.start < end && a.start + a.length > begin) {
                EXPECT_EQ(found, nullptr) << "asked twice";
                found = &a;
            }
        }
        ASSERT_NE(found, nullptr) << "no huge-page hint over the matrix";
        EXPECT_GE(found->start, begin) << "the hint reaches below the matrix";
        EXPECT_LE(found->start + found->length, end) << "the hint reaches past the matrix";
        EXPECT_LE(found->start, first_whole) << "the hint leaves out its first whole huge page";
        EXPECT_GE(found->start + found->length, last_whole) << "the hint leaves out its last whole huge page";
        EXPECT_EQ(found->resident, 0U) << "pages in memory before the hint";
    }
}

// The column strides are those of the padded leading dimensions.
TEST_F(WorkspaceTest, ColumnsArePaddedAndSeparate) {
    EXPECT_EQ(sizeof A, 33685504U);
    EXPECT_EQ(sizeof B, 33685504U);
    EXPECT_EQ(sizeof C, 16908288U);
    const auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    EXPECT_EQ(address(&A(1, 2)) - address(&A(1, 1)), 16448U);
    EXPECT_EQ(address(&C(1, 2)) - address(&C(1, 1)), 8256U);
    EXPECT_EQ(address(&B(2, 1)) - address(&B(1, 1)), sizeof(double));
    EXPECT_NE(address(&A(1, 1)), address(&B(1, 1)));
}

}  // namespace
