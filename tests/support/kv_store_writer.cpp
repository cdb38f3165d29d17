// Saves one store over and over, as fast as it can, until it is killed: the
// crash-safety test kills it at chosen points and checks the file it leaves.
//
// Usage: kv_store_writer FILE
// Each save holds "flow-store": {"generation": g, "items": [g, g, ...]} with a
// fixed number of items, so a file mixing two saves is easy to recognise. Other
// top-level members of the file are left as they are. On standard output it
// writes "S g" right before save g starts and "F g" once it has finished, so the
// test knows where a kill landed whatever the speed of the machine. Only these
// saves write the file: the timer of the store never comes due.

#include "kvstore/kv_store.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

void tell(char what, std::int64_t generation)
{
    std::string line = std::string(1, what) + " " + std::to_string(generation) + "\n";
    // Unbuffered: the line must be in the pipe before the step it announces.
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::_Exit(3);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv_store_writer FILE\n");
        return 2;
    }
    fenmarlo::KvStoreService service({.save_delay = std::chrono::hours(1), .max_save_delay = std::chrono::hours(1)});
    auto opened = service.open(argv[1]);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    constexpr int item_count = 20000;
    for (std::int64_t generation = 0;; ++generation) {
        fenmarlo::JsonValue items = fenmarlo::JsonValue::array();
        for (int i = 0; i < item_count; ++i)
            items.push_back(generation);
        opened->store->set("flow-store", {{"generation", generation}, {"items", std::move(items)}});
        tell('S', generation);
        if (auto saved = service.flush(); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            return 1;
        }
        tell('F', generation);
    }
}
