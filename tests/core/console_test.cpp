/*
 * Checks two things about the console helpers. First, lines that eight threads write at once
 * through print_stdout reach standard output whole: file descriptor 1 is pointed at a temporary
 * file and the file is read back afterwards. Second, a ConsoleCapture receives each printed line
 * without its line feed, tagged with the stream it went to.
 */
#include "base/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace fenmarlo;

namespace {

// Points standard output at a file for the life of the object.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::filesystem::path& path)
    {
        // Flushes first so that anything still buffered in stdout goes to the old target and not
        // into the file.
        std::fflush(stdout);
        // Keeps a duplicate of the real standard output so the destructor can put it back with
        // dup2.
        m_saved = ::dup(STDOUT_FILENO);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile()
    {
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
    }

private:
    int m_saved = -1;
};

} // namespace

TEST(Console, LinesOfConcurrentWritersStayWhole)
{
    auto path = std::filesystem::temp_directory_path() / ("fenmarlo-console-" + std::to_string(::getpid()));
    constexpr int writers = 8;
    constexpr int lines_each = 200;
    {
        // The scope ends before the file is read, so standard output is restored and every write
        // has finished.
        StdoutToFile redirect(path);
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([w] {
                // Long enough that a split write would show.
                std::string line(3000, static_cast<char>('a' + w));
                for (int i = 0; i < lines_each; ++i)
                    print_stdout(line);
            });
        }
        for (auto& t : threads)
            t.join();
    }
    std::ifstream in(path);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.size(), 3000u);
        // Each writer prints one letter only, so any second letter in a line means two writes were
        // interleaved.
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count << " is mixed";
    }
    // 8 writers times 200 lines gives 1600 lines.
    EXPECT_EQ(count, writers * lines_each);
    std::filesystem::remove(path);
}

TEST(Console, CaptureTakesLinesWithoutTheLineFeed)
{
    std::vector<std::pair<ConsoleStream, std::string>> seen;
    {
        ConsoleCapture capture([&](ConsoleStream stream, std::string_view line) { seen.emplace_back(stream, line); });
        print_stdout("Processing node: a");
        print_stderr("Error executing flow: b");
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(ConsoleStream::out, std::string("Processing node: a")));
    EXPECT_EQ(seen[1], std::make_pair(ConsoleStream::err, std::string("Error executing flow: b")));
}
