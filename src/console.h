#pragma once

// Progress lines on standard output and failure lines on standard error. Each line
// goes out whole in one write, so lines of concurrent runs and commands never
// interleave.

#include <string_view>

namespace fenmarlo {

void print_stdout(std::string_view line);
void print_stderr(std::string_view line);

} // namespace fenmarlo
