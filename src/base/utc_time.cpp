/*
 * Turns a nanosecond UTC time point into RFC 3339 text, writing each field with fixed zero-padded
 * digits and shortening the fraction to 3, 6 or 9 digits. utc_now_rfc3339 applies it to the system
 * clock.
 */
#include "base/utc_time.h"

namespace fenmarlo {

namespace {

// Writes exactly `width` digits, right to left, zero-padding on the left; digits above `width` are
// dropped. The value must not be negative: 7 at width 2 gives "07".
void append_digits(std::string& out, long long value, int width)
{
    char buf[16];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

} // namespace

std::string rfc3339_utc_text(std::chrono::sys_time<std::chrono::nanoseconds> time)
{
    using namespace std::chrono;
    auto day = floor<days>(time);
    year_month_day date{day};
    auto since_midnight = time - day;
    auto second = floor<seconds>(since_midnight);
    long long nanos = (since_midnight - second).count();
    hh_mm_ss clock{second};

    std::string out;
    out.reserve(35);
    // Nanosecond time points span the years 1677 to 2262: always four digits.
    append_digits(out, static_cast<int>(date.year()), 4);
    out += '-';
    append_digits(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    append_digits(out, static_cast<unsigned>(date.day()), 2);
    out += 'T';
    append_digits(out, clock.hours().count(), 2);
    out += ':';
    append_digits(out, clock.minutes().count(), 2);
    out += ':';
    append_digits(out, clock.seconds().count(), 2);
    // A zero fraction writes no dot. Otherwise the shortest of 3, 6 or 9 digits that is exact is
    // used: 500000000 ns gives ".500", 120000 ns gives ".000120" and 1500 ns gives ".000001500".
    if (nanos != 0) {
        out += '.';
        if (nanos % 1000000 == 0)
            append_digits(out, nanos / 1000000, 3);
        else if (nanos % 1000 == 0)
            append_digits(out, nanos / 1000, 6);
        else
            append_digits(out, nanos, 9);
    }
    out += "+00:00";
    return out;
}

std::string utc_now_rfc3339()
{
    return rfc3339_utc_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

} // namespace fenmarlo
