/*
 * Reads a process's memory and that of all its descendants from /proc: process_tree finds every
 * pid's parent through parent_of and walks children outward from the root, tree_memory reads each
 * one's name, PSS, RSS and peak RSS through status_field, and total_pss_kib adds up the PSS.
 * Figures are in KiB, and a missing file or field reads as 0.
 */
#pragma once

// Memory of a process and everything it started (the UI process and WebKit's web
// and network processes), read from /proc.

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fenmarlo::bench {

struct ProcessMemory {
    int pid = 0;
    std::string name;
    long pss_kib = 0;
    long rss_kib = 0;
    // The process's own peak resident size so far.
    long hwm_kib = 0;
};

inline long status_field(const std::string& path, const std::string& field)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Matching "Pss:" at the line's start keeps "Pss_Anon" out; stol skips the padding and
        // stops at " kB".
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

inline int parent_of(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The name in parentheses may hold spaces or ')', so the last ')' ends it; two characters on
    // come the state letter and then the parent pid.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 2));
    char state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

inline std::vector<int> process_tree(int root)
{
    std::map<int, int> parents;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            // Entries such as "self" parse as 0 and are skipped.
            int pid = std::atoi(entry->d_name);
            if (pid > 0)
                parents[pid] = parent_of(pid);
        }
        closedir(dir);
    }
    std::vector<int> tree{root};
    // Index-based because tree grows while it is walked; push_back would invalidate iterators.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : parents)
            if (ppid == tree[i])
                tree.push_back(pid);
    return tree;
}

inline std::vector<ProcessMemory> tree_memory(int root)
{
    std::vector<ProcessMemory> out;
    for (int pid : process_tree(root)) {
        std::string base = "/proc/" + std::to_string(pid);
        ProcessMemory memory;
        memory.pid = pid;
        std::ifstream comm(base + "/comm");
        std::getline(comm, memory.name);
        memory.pss_kib = status_field(base + "/smaps_rollup", "Pss");
        memory.rss_kib = status_field(base + "/status", "VmRSS");
        memory.hwm_kib = status_field(base + "/status", "VmHWM");
        // Xvfb and helpers that a harness may start are not the application's.
        if (memory.name == "Xvfb" || memory.name == "xdotool")
            continue;
        out.push_back(memory);
    }
    return out;
}

inline long total_pss_kib(const std::vector<ProcessMemory>& tree)
{
    long sum = 0;
    for (const auto& process : tree)
        sum += process.pss_kib;
    return sum;
}

} // namespace fenmarlo::bench
