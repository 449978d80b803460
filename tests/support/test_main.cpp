// The main of every layer's test program (<area>_tests). ctest runs each test
// file as a test of its own: --korvane_file=<area>/<name>_test.cpp runs only the
// cases defined in that file, so a file's cases still run in a process of their
// own, as when every file was a program. Without it every case of the layer
// runs. The usual --gtest_* flags apply either way; a --gtest_filter of one's
// own wins over --korvane_file (a death test's child process is started with
// both, and the filter names its one case).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "Suite.*" for a suite wholly in the file, else its cases one by one.
std::string filterFor(const std::string& file) {
    const std::string tail = "/" + file;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    std::string filter;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        std::vector<std::string> here;
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& info = *suite.GetTestInfo(t);
            if (endsWith(info.file(), tail)) here.push_back(std::string(suite.name()) + "." + info.name());
        }
        if (here.empty()) continue;
        if (static_cast<int>(here.size()) == suite.total_test_count()) here = {std::string(suite.name()) + ".*"};
        for (const std::string& name : here) filter += (filter.empty() ? "" : ":") + name;
    }
    return filter;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    static const char option[] = "--korvane_file=";
    std::string file;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], option, sizeof option - 1) == 0) {
            file = argv[i] + sizeof option - 1;
        } else {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    if (!file.empty()) {
        const std::string filter = filterFor(file);
        // A misspelt or emptied file must not pass as a file whose cases all passed.
        if (filter.empty()) {
            std::fprintf(stderr, "%s: no test cases are defined in %s\n", argv[0], file.c_str());
            return 1;
        }
        if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, filter);
    }
    return RUN_ALL_TESTS();
}
