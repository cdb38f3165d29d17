/*
 * Sends each console line either to the installed capture sink or to the process's stream, all
 * under one mutex. ConsoleCapture installs and removes the sink under that same mutex, so a line
 * never sees a half-swapped sink, and two lines never interleave.
 */
#include "base/console.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace fenmarlo {

namespace {

std::mutex console_mutex;
std::unique_ptr<ConsoleCapture::Sink> console_sink;

void write_line(int fd, std::string_view line)
{
    // The newline is added before the lock is taken, so the lock covers only the output. The sink
    // gets the line without it.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    std::lock_guard lock(console_mutex);
    if (console_sink) {
        (*console_sink)(fd == STDOUT_FILENO ? ConsoleStream::out : ConsoleStream::err, line);
        return;
    }
    const char* data = text.data();
    std::size_t left = text.size();
    // A short write leaves the rest for the next round and EINTR retries; any other error drops
    // what is left of the line.
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // Nowhere to report a broken console to.
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace

ConsoleCapture::ConsoleCapture(Sink sink)
{
    std::lock_guard lock(console_mutex);
    console_sink = std::make_unique<Sink>(std::move(sink));
}

ConsoleCapture::~ConsoleCapture()
{
    std::lock_guard lock(console_mutex);
    console_sink.reset();
}

void print_stdout(std::string_view line)
{
    write_line(STDOUT_FILENO, line);
}

void print_stderr(std::string_view line)
{
    write_line(STDERR_FILENO, line);
}

} // namespace fenmarlo
