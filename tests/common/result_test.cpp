// Result: what a copy or a move keeps.
#include "common/result.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmi {
namespace {

// A Result<bool> converts to bool explicitly (has_value), so a copy must not be built from that.
TEST(Result, ACopyOfABooleanResultKeepsItsValue) {
    Result<bool, std::string> no = false;
    Result<bool, std::string> copy = no;  // a non-const lvalue: the case that went wrong
    ASSERT_TRUE(copy);
    EXPECT_FALSE(*copy);

    Result<bool, std::string> failed = Err(std::string("worker"));
    Result<bool, std::string> failed_copy = failed;
    ASSERT_FALSE(failed_copy);
    EXPECT_EQ(failed_copy.error(), "worker");

    const Result<bool, std::string> const_no = false;
    Result<bool, std::string> const_copy = const_no;
    EXPECT_FALSE(*const_copy);
    Result<bool, std::string> moved = std::move(no);
    EXPECT_FALSE(*moved);
}

}  // namespace
}  // namespace kelmi
