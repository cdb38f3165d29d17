#pragma once

// Times as the records hold them: RFC 3339 in UTC with the offset written +00:00,
// and only as many digits of the second's fraction as it needs, in groups of
// three (none, 3, 6 or 9).

#include <chrono>
#include <string>

namespace fenmarlo {

std::string utc_now_rfc3339();
std::string rfc3339_utc_text(std::chrono::sys_time<std::chrono::nanoseconds> time);

} // namespace fenmarlo
