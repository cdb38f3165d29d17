// After the tests of this process have run, no child process may be left behind:
// every tool server started has exited and has been collected, and nothing that a
// server started in turn (the real server behind a wrapper) still runs.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/child_process.h"
#include "wait_for.h"

namespace {

// Children of this process, running or exited-but-uncollected, from every thread.
std::string child_pids()
{
    std::string out;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return out;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
        std::string pid;
        while (in >> pid)
            out += pid + " ";
    }
    ::closedir(tasks);
    return out;
}

// Every process these tests start inherits this variable, and so does whatever
// those start: a grandchild that outlived its parent has been handed to another
// parent, but it still carries our mark.
const std::string mark = [] {
    std::string value = std::to_string(::getpid());
    ::setenv("FENMARLO_TEST_PROCESS", value.c_str(), 1);
    return "FENMARLO_TEST_PROCESS=" + value;
}();

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    if (in)
        out << in.rdbuf();
    return out.str();
}

bool carries_mark(const std::string& pid)
{
    std::string environment = read_all("/proc/" + pid + "/environ");
    for (std::size_t at = 0; at < environment.size();) {
        auto end = environment.find('\0', at);
        if (end == std::string::npos)
            end = environment.size();
        if (std::string_view(environment).substr(at, end - at) == mark)
            return true;
        at = end + 1;
    }
    return false;
}

// Processes other than this one that carry the mark and have not exited.
std::string marked_processes()
{
    std::string out;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return out;
    const std::string self = std::to_string(::getpid());
    while (dirent* entry = ::readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self || !carries_mark(pid))
            continue;
        std::string stat = read_all("/proc/" + pid + "/stat");
        auto name_end = stat.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z')
            continue;
        out += stat.substr(0, name_end + 1) + " ";
    }
    ::closedir(proc);
    return out;
}

class NoChildLeftBehind : public testing::Environment {
public:
    void TearDown() override
    {
        // Released children may still be within their grace period.
        EXPECT_TRUE(fenmarlo::child_wait_released(fenmarlo::child_exit_grace * 2 + std::chrono::seconds(20)));
        EXPECT_EQ(fenmarlo::child_outstanding_count(), 0u) << "tool-server connections left open";
        EXPECT_EQ(child_pids(), "") << "child processes left running or uncollected";
        // A group that got SIGKILL may take a moment to go.
        fenmarlo::testing::wait_for([] { return marked_processes().empty(); });
        EXPECT_EQ(marked_processes(), "") << "processes started by these tests still running";
    }
};

[[maybe_unused]] const auto* registered = testing::AddGlobalTestEnvironment(new NoChildLeftBehind);

} // namespace
