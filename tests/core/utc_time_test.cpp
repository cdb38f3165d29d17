/*
 * Tests that rfc3339_utc_text writes a UTC time point with a "+00:00" offset. The fraction of a
 * second appears only when it is not zero, in the shortest group of three, six or nine digits that
 * holds it. Also checks that utc_now_rfc3339 gives text of that shape.
 */
#include "base/utc_time.h"

#include <gtest/gtest.h>

#include <regex>

using namespace fenmarlo;
using namespace std::chrono;

TEST(UtcTime, FractionDigitsInGroupsOfThree)
{
    struct Case {
        long long nanos_after_second;
        const char* text;
    };
    // 123456000 ns ends in three zeros, so six digits are enough, while 1 ns needs all nine.
    const Case cases[] = {
        {0, "2024-03-05T07:08:09+00:00"},
        {500000000, "2024-03-05T07:08:09.500+00:00"},
        {1000000, "2024-03-05T07:08:09.001+00:00"},
        {123456000, "2024-03-05T07:08:09.123456+00:00"},
        {1000, "2024-03-05T07:08:09.000001+00:00"},
        {123456789, "2024-03-05T07:08:09.123456789+00:00"},
        {1, "2024-03-05T07:08:09.000000001+00:00"},
    };
    auto second = sys_days{year{2024} / March / 5} + hours{7} + minutes{8} + seconds{9};
    for (const auto& c : cases)
        EXPECT_EQ(rfc3339_utc_text(second + nanoseconds{c.nanos_after_second}), c.text);
}

TEST(UtcTime, CalendarEdges)
{
    EXPECT_EQ(rfc3339_utc_text(sys_days{year{1970} / January / 1}), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(rfc3339_utc_text(sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59}),
        "2024-02-29T23:59:59+00:00");
    // A time before the epoch still shows its fraction counted forward from the whole second.
    EXPECT_EQ(rfc3339_utc_text(
                  sys_days{year{1969} / December / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{250}),
        "1969-12-31T23:59:59.250+00:00");
}

TEST(UtcTime, NowHasTheShape)
{
    std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    EXPECT_TRUE(std::regex_match(utc_now_rfc3339(), shape));
}
