#pragma once

// A test application handle for driving executions in-process: the real store
// service on a file in a temporary directory, a list of the events emitted, a
// task runtime of its own, and console lines captured; plus a small builder for
// flows.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "base/console.h"
#include "engine/flow_executor.h"
#include "kvstore/kv_store.h"
#include "store/records.h"
#include "store/stored_document.h"
#include "base/task_runtime.h"
#include "temp_dir.h"

namespace fenmarlo::testing {

struct RecordedEvent {
    std::string name;
    std::string payload;
    std::string coalesce_key;
};

class TestApp : public AppHandle {
    TempDir m_dir;
    KvStoreService m_service{KvStoreServiceOptions{.save_delay = std::chrono::milliseconds(10)}};
    TaskRuntime m_runtime{2};

public:
    TestApp() : store(m_service.open(m_dir / "store.json").value().store) {}
    // Executions still running hold the app; the test waits for them first.
    ~TestApp() override { m_runtime.wait_idle(); }

    std::shared_ptr<KvStore> store;
    // Called after an event is recorded, before the execution goes on: lets a test
    // act "during" a run at a chosen point without timing.
    std::function<void(const RecordedEvent&)> on_event;
    // When set, emit_event fails with this text.
    std::optional<std::string> emit_failure;

    Result<KvStoreOpened> kv_store_open(std::string_view file_name) override
    {
        return m_service.open(m_dir / std::string(file_name));
    }

    Result<void> emit_event(std::string_view name, EventPayload payload, std::string_view key) override
    {
        if (emit_failure)
            return make_error(*emit_failure);
        RecordedEvent event{std::string(name), payload.text(), std::string(key)};
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
        }
        if (on_event)
            on_event(event);
        return {};
    }

    bool ask_ok_cancel(std::string_view, std::string_view) override { return false; }
    void request_exit(int) override {}
    TaskRuntime& runtime() override { return m_runtime; }

    std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    void put_document(const FlowStore& document) { store->set("flow-store", document.to_json_value()); }

    FlowStore document() const
    {
        auto value = store->get("flow-store");
        auto read = FlowStore::from_json_value(std::move(value.value()));
        return std::move(read).value();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

// Console lines of one stream while alive.
class CapturedLines {
public:
    CapturedLines()
        : m_capture([this](ConsoleStream stream, std::string_view line) {
            (stream == ConsoleStream::out ? m_out : m_err).emplace_back(line);
        })
    {
    }
    // Read after the work has ended.
    const std::vector<std::string>& out() const { return m_out; }
    const std::vector<std::string>& err() const { return m_err; }

private:
    std::vector<std::string> m_out;
    std::vector<std::string> m_err;
    ConsoleCapture m_capture;
};

// A run as get_run or get_latest_run answers the page (its reply text), read back
// into a record.
inline Result<Run> answered_run(Result<StoredRunPtr> found)
{
    if (!found)
        return std::move(found).take_error();
    auto value = json_parse_text(found.value()->reply_text.view());
    if (!value)
        return std::move(value).take_error();
    return Run::from_json_value(std::move(value).value());
}

struct NodeSpec {
    std::string id;
    std::string type;
    JsonValue data = JsonValue::object();
};

// source -> target with handles; the id is "source-target" unless given.
struct EdgeSpec {
    std::string source;
    std::string target;
    std::string target_handle = "input";
    std::string source_handle = "output";
    std::string id = {};
};

inline Flow make_flow(const std::vector<NodeSpec>& nodes, const std::vector<EdgeSpec>& edges)
{
    Flow flow{.name = "test flow", .nodes = {}, .edges = {}};
    for (const auto& n : nodes)
        flow.nodes.push_back(Node{.id = n.id, .position = {}, .type = n.type, .data = n.data});
    for (const auto& e : edges) {
        flow.edges.push_back(Edge{.id = e.id.empty() ? e.source + "-" + e.target : e.id,
            .source = e.source,
            .source_handle = e.source_handle,
            .target = e.target,
            .target_handle = e.target_handle});
    }
    return flow;
}

inline Run make_run(const std::string& id, const std::string& flow_id)
{
    return Run{.id = id, .flow_id = flow_id, .created_at = "2024-01-01T00:00:00+00:00", .edge_values = {}, .error = {}};
}

// A document holding `flow` as "f1" and an empty run "r1" of it.
inline FlowStore document_with(Flow flow)
{
    FlowStore document = FlowStore::make_default();
    document.flows.emplace("f1", std::move(flow));
    document.runs.emplace("r1", make_run("r1", "f1"));
    return document;
}

// The progress lines of the walk trigger T -> evalNode E adding 1 and 1 -> display
// D, run as the flow `flow_id` from T.
inline std::vector<std::string> worked_example_lines(const std::string& flow_id)
{
    return {
        "Starting flow execution for flow_id: " + flow_id,
        "Current execution stack size: 1, Waiting nodes: 0",
        "Processing node: T",
        "Node type: manualTriggerNode",
        "Executing manual trigger node: T",
        "Processing edge from T to E with handle input",
        "Current execution stack size: 0, Waiting nodes: 1",
        "Processing node: E",
        "Node type: evalNode",
        "Input handles and values:",
        "Processing edge from E to D with handle input",
        "Current execution stack size: 0, Waiting nodes: 2",
        "Processing node: D",
        "Node type: displayNode",
        "Current execution stack size: 0, Waiting nodes: 2",
        "No more nodes to process, exiting",
        "Flow execution completed",
    };
}

inline Flow worked_example_flow()
{
    return make_flow(
        {{"T", "manualTriggerNode"}, {"E", "evalNode", JsonValue::parse(R"({"expression":"1 + 1","inputs":[]})")},
            {"D", "displayNode"}},
        {{"T", "E"}, {"E", "D"}});
}

// Runs one execution to its end on an event loop of the calling thread.
inline Result<void> run_to_end(AppHandlePtr app, std::string flow_id, std::string run_id, std::string start)
{
    asio::io_context context;
    Result<void> outcome = make_error("execution did not finish");
    asio::co_spawn(context, execute_flow(std::move(app), std::move(flow_id), std::move(run_id), std::move(start)),
        [&](std::exception_ptr, Result<void> result) { outcome = std::move(result); });
    context.run();
    return outcome;
}

// run_flow_task, which reports failures on standard error itself.
inline void run_task_to_end(AppHandlePtr app, std::string flow_id, std::string run_id, std::string start)
{
    asio::io_context context;
    asio::co_spawn(context, run_flow_task(std::move(app), std::move(flow_id), std::move(run_id), std::move(start)),
        [](std::exception_ptr) {});
    context.run();
}

} // namespace fenmarlo::testing
