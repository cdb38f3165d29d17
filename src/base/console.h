#pragma once

// Progress lines on standard output and failure lines on standard error. Each line
// goes out whole in one write, so lines of concurrent runs and commands never
// interleave.

#include <functional>
#include <string_view>

namespace fenmarlo {

void print_stdout(std::string_view line);
void print_stderr(std::string_view line);

enum class ConsoleStream { out, err };

// While alive, every line goes to `sink` instead of the process's streams. For
// tests that check progress lines: one capture at a time, installed before the work
// it observes starts. The sink is called under the console lock.
class ConsoleCapture {
public:
    using Sink = std::function<void(ConsoleStream, std::string_view line)>;
    explicit ConsoleCapture(Sink sink);
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
};

} // namespace fenmarlo
