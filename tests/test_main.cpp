// SPDX-License-Identifier: MIT
// The test programs' main: GoogleTest's, and a note of each skipped case's
// reason in the build's list of skipped tests, which the run prints at its
// end (list_skipped_tests.cmake); the test runner says only that a case was
// skipped.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

class skip_reason_recorder : public ::testing::EmptyTestEventListener {
  public:
    void OnTestPartResult(::testing::TestPartResult const &part) override {
        if (part.skipped() && reason_.empty()) {
            reason_ = part.message();
        }
    }

    void OnTestEnd(::testing::TestInfo const &test) override {
        if (test.result()->Skipped()) {
            record(std::string(test.test_suite_name()) + "." + test.name());
        }
        reason_.clear();
    }

  private:
    // One file a case, which holds the case's name as the test runner knows
    // it and the reason's first line.
    void record(std::string const &name) const {
        std::string const directory = MK_VPN_KEY_SKIPPED_TESTS;
        if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            return;
        }
        auto file_name = name;
        std::replace(file_name.begin(), file_name.end(), '/', '%');
        // The reason's first line, without the empty ones before it.
        auto const start = std::min(reason_.find_first_not_of('\n'), reason_.size());
        auto const reason = reason_.substr(start, reason_.find('\n', start) - start);
        // A note that cannot be written leaves the case unlisted, which CI refuses.
        if (FILE *file = std::fopen((directory + "/" + file_name).c_str(), "we")) {
            static_cast<void>(std::fprintf(file, "%s\t%s\n", name.c_str(), reason.c_str()));
            static_cast<void>(std::fclose(file));
        }
    }

    std::string reason_;
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new skip_reason_recorder);
    return RUN_ALL_TESTS();
}
