#pragma once

// A stored flow whose run records many values, for the window's tests and
// benchmarks: Trigger -> Evaluate (an array of N numbers) -> For -> Evaluate
// (x * 2) -> Display, or with a Collect node before the Display. Node ids are
// "trigger", "items", "split", "double", "collect" and "display"; each edge's id
// is its source id, "-" and its target id.

#include <string>
#include <string_view>

#include "canvas_driver.h"
#include "harness.h"
#include "temp_dir.h"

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

// The real window with the program's own core on a store of only this flow,
// which the page opens by itself; ready once the canvas has been fitted to the
// flow (a click before the fit could miss a button that moves under it).
class SplitFlowWindow {
public:
    explicit SplitFlowWindow(const SplitFlow& flow);

    TempDir data;
    ShellHarness app;
    CanvasDriver canvas;
};

// A script for the page (run with CanvasDriver::js) that watches a run from the
// next click on Trigger on. window.__bench gets `clickedAt`, `events` and
// `lastEventAt` (run events the page took), `frames` and `longestFrameGap`, and
// `shownAt`: the time of the first frame at which `shown` holds. In `shown`,
// the driver's helpers and count(edgeId), the title of an edge's data button,
// are in scope.
std::string split_flow_watch_script(std::string_view shown);

} // namespace fenmarlo::testing
