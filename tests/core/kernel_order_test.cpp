// The order in which the kernel reaches its matrices: the same kernel code
// as the shipped one, run on small matrices that record every read and
// write. A kernel with its loops interchanged computes the same product but
// is another program, and shows here.

#include "benchmark/kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

constexpr int ORDER = 8;

enum class Access { READ, WRITE };

struct Event {
    char matrix;
    Access access;
    int i;
    int j;
    bool operator==(const Event&) const = default;
};

std::vector<Event> TRACE;

// One element as the kernel sees it: reading it and assigning to it are
// recorded.
class Cell {
public:
    Cell(char matrix, int i, int j, double& value) : matrix_(matrix), i_(i), j_(j), value_(value) {}
    // NOLINTNEXTLINE(google-explicit-constructor): the kernel reads elements as doubles
    operator double() const {
        TRACE.push_back({matrix_, Access::READ, i_, j_});
        return value_;
    }
    // NOLINTNEXTLINE(misc-unconventional-assign-operator): an element takes a value like a double
    Cell& operator=(double value) {
        TRACE.push_back({matrix_, Access::WRITE, i_, j_});
        value_ = value;
        return *this;
    }
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;
    ~Cell() = default;

private:
    char matrix_;
    int i_;
    int j_;
    double& value_;
};

constexpr std::size_t position(int i, int j) {
    return static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * ORDER;
}

struct RecordingMatrix {
    char name;
    std::array<double, static_cast<std::size_t>(ORDER) * ORDER> values{};

    Cell operator()(int i, int j) { return {name, i, j, values[position(i, j)]}; }
};

// A prefetch reads nothing and is not part of the order.
void prefetch_ahead(RecordingMatrix& /*matrix*/, int /*i*/, int /*k*/) {}

// The nest as the benchmark defines it: column j, inner products over k with
// C(k, j) read once, strips of four rows, rows ascending, and for each row
// B(m, k) and A(m, j) read, then A(m, j) written.
std::vector<Event> specified_order() {
    std::vector<Event> order;
    for (int j = 1; j <= ORDER; ++j) {
        for (int k = 1; k <= ORDER; ++k) {
            order.push_back({'C', Access::READ, k, j});
            for (int l = 1; l <= ORDER; l += 4) {
                for (int m = l; m <= l + 3; ++m) {
                    order.push_back({'B', Access::READ, m, k});
                    order.push_back({'A', Access::READ, m, j});
                    order.push_back({'A', Access::WRITE, m, j});
                }
            }
        }
    }
    return order;
}

TEST(KernelOrder, ReachesTheMatricesInTheSpecifiedOrder) {
    RecordingMatrix A{'A'};
    RecordingMatrix B{'B'};
    RecordingMatrix C{'C'};
    for (int j = 1; j <= ORDER; ++j) {
        for (int i = 1; i <= ORDER; ++i) {
            const int v = ORDER + 1 - std::max(i, j);
            B.values[position(i, j)] = v;
            C.values[position(i, j)] = v;
        }
    }
    TRACE.clear();
    matbench::multiply<ORDER>(A, B, C);

    const std::vector<Event> expected = specified_order();
    ASSERT_EQ(TRACE.size(), expected.size());
    const auto first_difference = std::mismatch(TRACE.begin(), TRACE.end(), expected.begin());
    EXPECT_TRUE(first_difference.first == TRACE.end())
        << "access " << (first_difference.first - TRACE.begin()) << " is " << first_difference.first->matrix << "("
        << first_difference.first->i << ", " << first_difference.first->j << "), the order says "
        << first_difference.second->matrix << "(" << first_difference.second->i << ", " << first_difference.second->j
        << ")";
    // The product itself, A(1, 1) = sum over k of (9 - k)^2 for order 8.
    EXPECT_EQ(A.values[0], 204.0);
}

}  // namespace
