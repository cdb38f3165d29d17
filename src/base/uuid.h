#pragma once

#include <string>

namespace fenmarlo {

// A random version-4 UUID: 36 characters, lower-case hex in groups of 8, 4, 4, 4
// and 12 joined by hyphens. The bits come from the operating system's random
// source.
std::string new_uuid_v4();

} // namespace fenmarlo
