#pragma once

// A headless application on a store file in a fresh temporary directory, with
// direct access to the stored document.

#include "command_calls.h"
#include "headless/headless_app.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace fenmarlo::testing {

class HeadlessFixture : public ::testing::Test {
protected:
    std::shared_ptr<KvStore> store()
    {
        auto opened = app->kv_store_open("store.json");
        EXPECT_TRUE(opened.ok());
        return opened->store;
    }
    void set_document(JsonValue document) { store()->set("flow-store", std::move(document)); }
    std::optional<JsonValue> document() { return store()->get("flow-store"); }
    // The default document, as get_flow_store leaves it.
    void make_default_document() { call_ok(app, "get_flow_store"); }

    TempDir dir;
    std::shared_ptr<HeadlessApp> app = HeadlessApp::create({.data_dir = dir.path(), .command_threads = 8});
};

} // namespace fenmarlo::testing
