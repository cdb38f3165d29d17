// After the tests of this process have run, no child process may be left behind:
// every tool server started has exited and has been collected.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>

#include "child_process.h"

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

class NoChildLeftBehind : public testing::Environment {
public:
    void TearDown() override
    {
        // Released children may still be within their grace period.
        EXPECT_TRUE(fenmarlo::child_wait_released(fenmarlo::child_exit_grace * 2 + std::chrono::seconds(20)));
        EXPECT_EQ(fenmarlo::child_outstanding_count(), 0u) << "tool-server connections left open";
        EXPECT_EQ(child_pids(), "") << "child processes left running or uncollected";
    }
};

[[maybe_unused]] const auto* registered = testing::AddGlobalTestEnvironment(new NoChildLeftBehind);

} // namespace
