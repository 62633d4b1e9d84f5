/*
 * Checks the product of one full-size multiplication in the shared matrices A, B and C. The
 * suite's set-up fills them and runs the kernel once; the tests then only read, so their order
 * does not matter. Results are compared exactly with fixed values, a recomputed sum and the
 * matrix's own symmetry.
 */
#include "benchmark/kernel.hpp"

#include "benchmark/workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace matbench;

namespace {

// One full-size multiplication, shared by every case of this program.
class KernelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The fill must come first: the kernel adds into A, so it needs zeros there, and a second
        // run would double the result.
        initialise_workspace();
        run_kernel();
    }
};

// Every product and partial sum is an integer far below 2^53, so the result
// is exact whatever the order of summation.
double closed_form(int i, int j) {
    double sum = 0.0;
    for (int k = 1; k <= N; ++k) {
        sum += static_cast<double>(N + 1 - std::max(i, k)) * static_cast<double>(N + 1 - std::max(k, j));
    }
    return sum;
}

TEST_F(KernelTest, KnownElements) {
    struct Element {
        int i;
        int j;
        double value;
    };
    // A(1, 1) is the sum of squares from 1 to 2048; A(2048, 2048) adds 2048 products of 1 * 1.
    const Element cases[] = {
        {1, 1, 2865409024.0}, {1, 2, 2865406976.0},       {2, 1, 2865406976.0}, {1, 2048, 2098176.0},
        {2048, 1, 2098176.0}, {1024, 1024, 1434278400.0}, {2048, 2048, 2048.0},
    };
    for (const auto& e : cases) {
        EXPECT_EQ(A(e.i, e.j), e.value) << "(" << e.i << ", " << e.j << ")";
    }
}

TEST_F(KernelTest, MatchesTheClosedFormAtSampledPoints) {
    // Sampled because each call sums N terms; the ends catch a badly handled first or last strip
    // of four rows.
    const int rows[] = {1, 2, 3, 4, 5, 511, 512, 513, 1023, 1024, 1025, 1500, 2045, 2046, 2047, 2048};
    for (int i : rows) {
        for (int j : rows) {
            ASSERT_EQ(A(i, j), closed_form(i, j)) << "(" << i << ", " << j << ")";
        }
    }
}

TEST_F(KernelTest, ResultIsSymmetric) {
    for (int j = 1; j <= N; ++j) {
        for (int i = j + 1; i <= N; ++i) {
            ASSERT_EQ(A(i, j), A(j, i)) << "(" << i << ", " << j << ")";
        }
    }
}

TEST_F(KernelTest, SpareRowsOfAStayZero) {
    for (int j = 1; j <= N; ++j) {
        // A write running past row N within a column would land here.
        for (int i = N + 1; i <= LDA; ++i) {
            ASSERT_EQ(A(i, j), 0.0) << "(" << i << ", " << j << ")";
        }
    }
}

TEST_F(KernelTest, FactorsAreLeftUnchanged) {
    for (int j = 1; j <= N; j += 7) {
        for (int i = 1; i <= N; i += 3) {
            const double v = N + 1 - std::max(i, j);
            ASSERT_EQ(B(i, j), v);
            ASSERT_EQ(static_cast<double>(C(i, j)), v);
        }
    }
}

}  // namespace
