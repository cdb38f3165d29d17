// Saves one store over and over, as fast as it can, until it is killed: the
// crash-safety test kills it at random moments and checks the file it leaves.
//
// Usage: kv_store_writer FILE
// Each save holds "flow-store": {"generation": g, "items": [g, g, ...]} with a
// fixed number of items, so a file mixing two saves is easy to recognise. Other
// top-level members of the file are left as they are.

#include "kv_store.h"

#include <cstdio>
#include <cstdint>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv_store_writer FILE\n");
        return 2;
    }
    fenmarlo::KvStoreService service;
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
        service.flush();
    }
}
