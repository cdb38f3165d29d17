#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace fenmarlo;

TEST(JsonFloat, Forms)
{
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {100.0, "100.0"}, {0.5, "0.5"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
        {1e16, "1e16"}, {1.5e-7, "1.5e-7"}, {-2.5e20, "-2.5e20"}, {0.0, "0.0"},
        {0.1, "0.1"}, {9999999999999998.0, "9999999999999998.0"}, {123.456, "123.456"},
        {-1.0, "-1.0"}, {1.7976931348623157e308, "1.7976931348623157e308"}, {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"}, {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_float_text(c.value), c.text) << c.text;
}
