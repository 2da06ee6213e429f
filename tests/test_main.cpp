// SPDX-License-Identifier: MIT
// The tests' main(). Runs them as GoogleTest's own main() does; the list it gives for
// --gtest_list_tests names each suite and test alone. GoogleTest's list follows a typed suite's
// name with "# TypeParam = " and the type spelled out in full, and CMake 3.25's discovery then
// takes that whole line, hundreds of characters of template arguments, into every test's name;
// from this list a typed test is named after its key kind, as "Suite/kind.Test".
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    for (int i = 0; i < tests.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *tests.GetTestSuite(i);
        std::printf("%s.\n", suite.name());
        for (int j = 0; j < suite.total_test_count(); ++j) std::printf("  %s\n", suite.GetTestInfo(j)->name());
    }
    return 0;
}
