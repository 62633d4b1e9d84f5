#include "benchmark/workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

using namespace matbench;

namespace {

class WorkspaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initialise_workspace(); }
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
