#pragma once

// What a node executor receives: one value per target handle id ("input",
// "input-0", ...) of the combination being executed.

#include <map>
#include <string>

#include "json.h"

namespace fenmarlo {

using HandleValues = std::map<std::string, JsonValue>;

} // namespace fenmarlo
