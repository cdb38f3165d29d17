#pragma once

// A stored flow whose run records many values, for the window's tests and
// benchmarks: Trigger -> Evaluate (an array of N numbers) -> For -> Evaluate
// (x * 2) -> Display, or with a Collect node before the Display. Node ids are
// "trigger", "items", "split", "double", "collect" and "display"; each edge's id
// is its source id, "-" and its target id.

#include <string>

namespace fenmarlo::testing {

enum class SplitFlowEnd {
    // Every doubled item goes to the display node: N + 2 values are announced.
    display,
    // The doubled items are collected and the array goes to the display node.
    collect,
};

struct SplitFlow {
    int items;
    SplitFlowEnd end;
};

// The flow's id in the store file.
inline constexpr const char* split_flow_id = "5f0c6a52-7a3e-4b8e-9d55-2f1f3c1d8a01";

// The text of a store file ("store.json") that holds only this flow.
std::string split_flow_store_file(const SplitFlow& flow);

} // namespace fenmarlo::testing
