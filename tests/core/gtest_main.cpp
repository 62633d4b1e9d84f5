// The test programs' entry: a program that skipped a case and failed none
// ends with SKIPPED_STATUS, which CTest shows as a skipped test rather than
// a passed one.

#include <gtest/gtest.h>

namespace {
constexpr int SKIPPED_STATUS = 77;
}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    if (failed != 0) {
        return failed;
    }
    return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? SKIPPED_STATUS : 0;
}
