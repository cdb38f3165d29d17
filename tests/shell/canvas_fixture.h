#pragma once

// What the canvas tests in the real window share: the fixture (the program's own
// core on a store file in a temporary directory, the window enlarged, a
// screenshot of the page when a test fails) and helpers that read the core's
// answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "canvas_driver.h"
#include "harness.h"
#include "temp_dir.h"

namespace fenmarlo::testing {

inline JsonValue parsed(const Result<std::string>& answer)
{
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? json_parse_text(answer.value()).value() : JsonValue();
}

inline JsonValue stored_flow(ShellHarness& app, const std::string& flow_id)
{
    return parsed(app.invoke("get_flow", json_compact_text(JsonValue{{"flowId", flow_id}})));
}

inline const JsonValue* find_by_id(const JsonValue& items, const std::string& id)
{
    for (const auto& item : items)
        if (item["id"] == id)
            return &item;
    return nullptr;
}

inline std::filesystem::path artifact(const std::string& name)
{
    std::filesystem::path dir = FENMARLO_TEST_ARTIFACTS;
    std::filesystem::create_directories(dir);
    return dir / name;
}

// Notes every banner the page shows, as [red, text]: one lasts 3000 ms, which a
// slow machine may not poll in time. `window.__banners` holds them in order.
inline void watch_banners(CanvasDriver& canvas)
{
    canvas.js(R"js(
        window.__banners = [];
        new MutationObserver(() => {
            const toast = document.querySelector('[data-testid=status-toast]');
            const last = window.__banners[window.__banners.length - 1];
            if (toast && (!last || last[1] !== toast.textContent))
                window.__banners.push([toast.classList.contains('bg-red-500'), toast.textContent]);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });)js");
}

class CanvasTest : public ::testing::Test {
protected:
    // `store_file` (the text of store.json), when given, is there before the
    // window opens, and the page starts on what it holds.
    explicit CanvasTest(const std::string& store_file = {}) : app(core_on(data.path(), store_file)) {}

    void SetUp() override
    {
        app.wait_for_page();
        canvas.enlarge_window();
    }

    // What the canvas showed when a step failed.
    void TearDown() override
    {
        if (!HasFailure())
            return;
        auto shot =
            artifact(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failed.png");
        if (app.snapshot(shot.string()))
            std::printf("the page when the test failed: %s\n", shot.c_str());
    }

    TempDir data;
    ShellHarness app;
    CanvasDriver canvas{app};

private:
    static HarnessOptions core_on(const std::filesystem::path& dir, const std::string& store_file)
    {
        if (!store_file.empty())
            write_file(dir / "store.json", store_file);
        return real_core(dir);
    }
};

} // namespace fenmarlo::testing
