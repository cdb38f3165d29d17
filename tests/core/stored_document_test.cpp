// The document held as shared records: a store file read record by record gives
// what reading it whole gives; a document step shares what it did not change and
// leaves the document alone when it fails; a reader keeps the document it took.

#include "commands/flow_store.h"
#include "store/flow_store_document.h"
#include "kvstore/store_text.h"

#include "headless_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

JsonValue parse(std::string_view text)
{
    auto parsed = json_parse_text(text, store_file_max_depth);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? std::move(parsed).value() : JsonValue();
}

// Texts with quotes, backslashes, brackets and non-ASCII text in keys and values,
// every kind of record, tools none, empty and listed.
JsonValue sample_document()
{
    return parse(R"({
      "app_version": "0.0.5",
      "flows": {
        "f1": {"name": "Main \"{[flow]}\" \\ é", "nodes": [
                 {"id": "T", "position": {"x": 100.0, "y": -0.5}, "type": "manualTriggerNode", "data": null},
                 {"id": "D", "position": {"x": 1e16, "y": 0.000001}, "type": "displayNode",
                  "data": {"label": "}]\"", "list": [[], {}, "", -0.0]}}],
               "edges": [{"id": "T-D", "source": "T", "source_handle": "output", "target": "D",
                          "target_handle": "input"}]},
        "f\"{[é\n": {"name": "", "nodes": [], "edges": []}
      },
      "servers": {
        "s1": {"name": "calc", "command": "/bin/calc", "args": ["--stdio"], "env": {"B": "2", "A": "1"},
               "tools": [{"name": "add", "description": null, "inputSchema": {"type": "object"}}]},
        "s2": {"name": "none", "command": "", "args": [], "env": {}, "tools": null},
        "s3": {"name": "empty", "command": "", "args": [], "env": {}, "tools": []}
      },
      "runs": {
        "r1": {"id": "r1", "flow_id": "f1", "created_at": "2025-01-02T03:04:05+00:00", "edge_values": [
                 {"edge_id": "T-D", "value": {"z": [1, -2, 2.5, "\u0001\n"], "a": null}, "timestamp": "t",
                  "sequence": 18446744073709551615, "source_node": "T", "source_handle": "output",
                  "target_node": "D", "target_handle": "input"}]},
        "r2": {"id": "r2", "flow_id": "gone", "created_at": "t", "edge_values": []},
        "r3": {"id": "r3", "flow_id": "f1", "created_at": "t", "edge_values": [], "error": "Unknown \"x\" é"}
      }
    })");
}

// The document in its store form, as the store writes it.
JsonValue canonical(JsonValue document)
{
    return FlowStore::from_json_value(std::move(document)).value().to_json_value();
}

std::string store_file_of(JsonValue document, JsonValue others = JsonValue::object())
{
    others["flow-store"] = std::move(document);
    return json_pretty_text(others);
}

std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

JsonValue nested_arrays(std::size_t levels)
{
    std::string text(levels, '[');
    text.append(levels, ']');
    return parse(text);
}

// The application's store service on a directory, with or without the reader
// that loads "flow-store" as records.
class StoreApp final : public AppHandle {
public:
    StoreApp(std::filesystem::path dir, bool records)
        : m_dir(std::move(dir)), m_service(records ? with_document_reader({}) : KvStoreServiceOptions{})
    {
    }

    Result<KvStoreOpened> kv_store_open(std::string_view file_name) override
    {
        return m_service.open(m_dir / file_name);
    }
    Result<void> emit_event(std::string_view, EventPayload, std::string_view) override { return {}; }
    bool ask_ok_cancel(std::string_view, std::string_view) override { return false; }
    void request_exit(int) override {}
    TaskRuntime& runtime() override { return m_runtime; }
    void save() { EXPECT_TRUE(m_service.flush().ok()); }

private:
    std::filesystem::path m_dir;
    KvStoreService m_service;
    TaskRuntime m_runtime{1};
};

// What a store file gives once loaded: whether it read, its values as get gives
// them, the document as the commands see it (its reply parsed, or their error
// text), and the file a save of everything writes.
struct Loaded {
    bool unreadable = false;
    std::map<std::string, JsonValue> values;
    JsonValue document;
    std::string saved;

    bool operator==(const Loaded&) const = default;
};

constexpr const char* saved_key = "zz saved";

// The reference: the file read whole as one JSON value, then decoded whole.
Loaded read_whole(const std::string& text)
{
    auto parsed = json_parse_text(text, store_file_max_depth);
    Loaded loaded;
    loaded.unreadable = !parsed || !parsed->is_object();
    JsonValue whole = loaded.unreadable ? JsonValue::object() : std::move(parsed).value();
    for (auto& [key, value] : whole.items())
        loaded.values[key] = value;
    if (!whole.contains("flow-store")) {
        loaded.document = "Store not found";
    } else {
        auto document = FlowStore::from_json_value(JsonValue(whole.at("flow-store")));
        loaded.document = document ? parse(document->to_json_text()) : JsonValue(document.error());
    }
    whole[saved_key] = true;
    loaded.saved = json_pretty_text(whole);
    return loaded;
}

struct Load {
    Loaded loaded;
    bool as_records = false; // the store held the document as records from the start
};

Load load(const std::string& text, bool records)
{
    TempDir dir;
    write_file(dir / "store.json", text);
    StoreApp app(dir.path(), records);
    auto opened = app.kv_store_open("store.json").value();
    Load result;
    result.loaded.unreadable = opened.unreadable;
    result.as_records =
        std::dynamic_pointer_cast<const StoredDocument>(opened.store->get_value("flow-store")) != nullptr;

    auto document = read_document(app);
    result.loaded.document = document ? parse(document.value()->reply_text()) : JsonValue(document.error());
    // After the read, which may have put a decoded document in place of a plain value.
    auto whole = json_parse_text(text, store_file_max_depth);
    if (whole && whole->is_object()) {
        for (const auto& [key, value] : whole->items())
            result.loaded.values[key] = opened.store->get(key).value_or(JsonValue("missing"));
    }
    opened.store->set(saved_key, true);
    app.save();
    result.loaded.saved = read_file(dir / "store.json");
    return result;
}

} // namespace

TEST(StoredDocumentLoad, RecordByRecordGivesWhatReadingWholeGives)
{
    const JsonValue document = sample_document();
    const std::string written = store_file_of(canonical(document));

    auto with = [&](auto change) {
        JsonValue changed = canonical(document);
        change(changed);
        return store_file_of(changed);
    };
    std::string deep_value =
        with([](JsonValue& d) { d["runs"]["r1"]["edge_values"][0]["value"] = nested_arrays(300); });
    // More than a megabyte: read on every core, and saved in several pieces.
    std::string many_runs = with([](JsonValue& d) {
        for (int r = 0; r < 2000; ++r) {
            JsonValue run = d["runs"]["r1"];
            run["id"] = "run " + std::to_string(r);
            d["runs"]["run " + std::to_string(r)] = std::move(run);
        }
    });

    struct Case {
        const char* name;
        std::string text;
        bool as_records;
    };
    const Case cases[] = {
        {"as the store writes it", written, true},
        {"the default document", store_file_of(FlowStore::make_default().to_json_value()), true},
        {"other top-level members", store_file_of(canonical(document), {{"a", {1}}, {"window", {{"w", 800}}}}), true},
        {"no whitespace", json_compact_text(parse(written)), true},
        {"other whitespace", replaced(replaced(written, "\n", "\r\n"), "  ", "\t"), true},
        {"an array-form record", with([](JsonValue& d) {
             d["flows"]["f2"] = JsonValue::array({"array", JsonValue::array(), JsonValue::array()});
         }),
            false},
        {"an unknown key in a record", with([](JsonValue& d) { d["runs"]["r1"]["extra"] = 1; }), false},
        {"an unknown member of the document", with([](JsonValue& d) { d["zz"] = true; }), false},
        {"a coordinate written as an integer", replaced(written, "\"x\": 100.0", "\"x\": 100"), false},
        {"ids out of order", R"({"flow-store": {"app_version": "0.0.5", "runs": {}, "servers": {},
            "flows": {"b": {"edges": [], "name": "b", "nodes": []}, "a": {"edges": [], "name": "a", "nodes": []}}}})",
            false},
        {"an id twice", R"({"flow-store": {"app_version": "0.0.5", "runs": {}, "servers": {},
            "flows": {"a": {"edges": [], "name": "first", "nodes": []}, "a": {"edges": [], "name": "second", "nodes": []}}}})",
            false},
        {"a top-level key twice", "{\"flow-store\": 1, " + written.substr(1), false},
        {"an older format", replaced(written, "\"0.0.5\"", "\"0.0.4\""), false},
        {"a document without its maps", R"({"flow-store": {"app_version": "0.0.5"}})", false},
        {"no document", R"({"window": {}})", false},
        {"a deep value", deep_value, true},
        {"a large store", many_runs, true},
        {"a large store with a record the store does not write", replaced(many_runs, "\"x\": 100.0", "\"x\": 100"),
            false},
        {"a record that is not JSON", replaced(written, "\"flow_id\": \"gone\"", "\"flow_id\": gone"), false},
        {"a cut-off file", written.substr(0, written.size() / 2), false},
        {"a byte-order mark", "\xEF\xBB\xBF" + written, false},
        {"a string with an escaped quote before a bracket",
            with([](JsonValue& d) { d["flows"]["f1"]["name"] = "\\\"}"; }), true},
        // Found by the fuzz target: bytes between a member's value and the next that
        // are not whitespace, which the value alone read past.
        {"NUL and ESC bytes after a member's value",
            R"({"app_versioon":"0.0.1","ege":-1)" + std::string(38, '\0') + std::string(91, '\x1b') +
                std::string(16, '\0') + std::string(19, '\x1b') + "}\n",
            false},
        {"a NUL after the document", written + std::string(1, '\0'), false},
        {"a NUL and a document after the document", written + std::string(1, '\0') + written, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded expected = read_whole(c.text);
        Load records = load(c.text, true);
        Load plain = load(c.text, false);
        EXPECT_EQ(records.as_records, c.as_records);
        EXPECT_FALSE(plain.as_records);
        EXPECT_EQ(records.loaded.unreadable, expected.unreadable);
        EXPECT_EQ(records.loaded.values, expected.values);
        EXPECT_EQ(records.loaded.document, expected.document);
        EXPECT_EQ(records.loaded.saved, expected.saved);
        EXPECT_TRUE(plain.loaded == expected);
    }
}

// The reader takes a document exactly as deep as the JSON reader would, no deeper.
TEST(StoredDocumentLoad, ARecordNestsAsDeepAsTheWholeValueMay)
{
    // The document, runs, the run, its list and the edge value are five levels.
    constexpr std::size_t max_depth = 12;
    auto document_with_value = [](std::size_t levels) {
        JsonValue document = canonical(sample_document());
        document["runs"]["r1"]["edge_values"][0]["value"] = nested_arrays(levels);
        std::string text;
        json_append_pretty(text, document, 1);
        return text;
    };
    for (std::size_t levels : {max_depth - 5, max_depth - 4}) {
        std::string text = document_with_value(levels);
        bool readable = json_parse_text(text, max_depth).ok();
        EXPECT_EQ(readable, levels == max_depth - 5);
        auto read = read_stored_document({.text = text, .file = nullptr, .max_depth = max_depth});
        EXPECT_EQ(read.value != nullptr, readable) << levels;
        if (read.value) {
            EXPECT_EQ(read.length, text.size());
        }
    }
}

namespace {

class StoredDocumentSteps : public HeadlessFixture {
protected:
    void SetUp() override { set_document(sample_document()); }

    DocumentSnapshot snapshot() { return read_document(*app).value(); }
    StoredValuePtr stored_value() { return store()->get_value("flow-store"); }
};

} // namespace

TEST_F(StoredDocumentSteps, AFailedChangeLeavesTheDocumentAsItWas)
{
    DocumentSnapshot before = snapshot();
    ASSERT_EQ(stored_value(), before);
    const std::string reply = before->reply_text();

    auto changed = change_document(*app, [](DocumentChange& change) -> Result<void> {
        change.put_flow(make_stored_flow("new", Flow{.name = "new", .nodes = {}, .edges = {}}));
        change.remove_run("r1");
        EXPECT_TRUE(change.document().flows().find("new"));
        return make_error("refused");
    });
    EXPECT_EQ(changed.error(), "refused");
    EXPECT_EQ(call_error(app, "create_run_from_node", JsonValue{{"nodeId", "nowhere"}}), "Node not found in any flow");

    EXPECT_EQ(stored_value(), before);
    EXPECT_EQ(before->reply_text(), reply);
    EXPECT_FALSE(before->flows().find("new"));
    EXPECT_TRUE(before->runs().find("r1"));
}

TEST_F(StoredDocumentSteps, AReaderKeepsTheDocumentItTookWhileAChangeLands)
{
    DocumentSnapshot before = snapshot();
    const std::string reply = before->reply_text();
    call_ok(app, "update_flow",
        JsonValue{{"flowId", "f1"},
            {"flow", {{"name", "renamed"}, {"nodes", JsonValue::array()}, {"edges", JsonValue::array()}}}});
    DocumentSnapshot after = snapshot();

    EXPECT_EQ(before->reply_text(), reply);
    EXPECT_EQ(parse(before->flows().find("f1")->reply_text.view())["name"], "Main \"{[flow]}\" \\ é");
    EXPECT_EQ(parse(after->flows().find("f1")->reply_text.view())["name"], "renamed");
    // Only the changed record is new; the others are the same records.
    EXPECT_NE(after->flows().find("f1"), before->flows().find("f1"));
    EXPECT_EQ(after->flows().find("f\"{[é\n"), before->flows().find("f\"{[é\n"));
    EXPECT_EQ(after->servers().find("s1"), before->servers().find("s1"));
    EXPECT_EQ(after->runs().find("r1"), before->runs().find("r1"));
}

// Readers answer from whole records while a writer replaces one again and again:
// each answer holds the flow as one of its versions, never a mix, and a reader
// never sees an older version after a newer one.
TEST_F(StoredDocumentSteps, ReadersSeeEachVersionOfARecordWhole)
{
    constexpr int versions = 60;
    auto flow_of = [](int version) {
        JsonValue nodes = JsonValue::array();
        for (int i = 0; i < version; ++i)
            nodes.push_back({{"id", "n" + std::to_string(i)}, {"position", {{"x", 0}, {"y", 0}}},
                {"type", "displayNode"}, {"data", nullptr}});
        return JsonValue{{"name", std::to_string(version)}, {"nodes", nodes}, {"edges", JsonValue::array()}};
    };
    std::atomic<bool> done = false;
    std::vector<std::string> failures(4);
    std::vector<std::thread> readers;
    for (auto& failure : failures) {
        readers.emplace_back([&] {
            int seen = -1;
            while (!done && failure.empty()) {
                JsonValue flows = parse(call_ok(app, "get_flow_store"))["flows"];
                if (!flows.contains("f"))
                    continue;
                int version = std::stoi(flows["f"]["name"].get<std::string>());
                if (flows["f"]["nodes"].size() != std::size_t(version) || version < seen)
                    failure = "version " + std::to_string(version) + " after " + std::to_string(seen);
                seen = version;
            }
        });
    }
    for (int version = 0; version <= versions; ++version)
        call_ok(app, "update_flow", JsonValue{{"flowId", "f"}, {"flow", flow_of(version)}});
    done = true;
    for (auto& reader : readers)
        reader.join();
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "");
}

// A plain value (here one a test set, with members the records do not define) is
// decoded by the first step that meets it and reads and writes as it was until a
// step changes the document.
TEST_F(StoredDocumentSteps, APlainValueKeepsItsFormUntilAStepChangesIt)
{
    JsonValue raw = sample_document();
    raw["zz unknown"] = {1, 2};
    raw["flows"]["f1"]["nodes"][0]["measured"] = {{"width", 10}};
    set_document(raw);
    StoredValuePtr plain = stored_value();
    ASSERT_FALSE(std::dynamic_pointer_cast<const StoredDocument>(plain));

    call_ok(app, "get_flow", JsonValue{{"flowId", "f1"}});
    StoredValuePtr decoded = stored_value();
    EXPECT_NE(decoded, plain);
    EXPECT_TRUE(std::dynamic_pointer_cast<const StoredDocument>(decoded));
    EXPECT_EQ(document(), raw);
    ASSERT_TRUE(app->flush_stores().ok());
    EXPECT_EQ(read_file(dir / "store.json"), store_file_of(raw));
    // Not decoded again by the next reader.
    call_ok(app, "get_flow_store");
    EXPECT_EQ(stored_value(), decoded);

    call_ok(app, "delete_flow", JsonValue{{"flowId", "none"}});
    EXPECT_EQ(document(), canonical(raw));
    ASSERT_TRUE(app->flush_stores().ok());
    EXPECT_EQ(read_file(dir / "store.json"), store_file_of(canonical(raw)));
}

// The run's steps put in the run alone: every other record stays the very record
// it was, neither copied nor written again.
TEST_F(StoredDocumentSteps, ARunStoresItsRunAndSharesEveryOtherRecord)
{
    DocumentSnapshot before = snapshot();
    std::string id = parse(call_ok(app, "create_run_from_node", JsonValue{{"nodeId", "T"}})).get<std::string>();
    app->runtime().wait_idle();
    DocumentSnapshot after = snapshot();

    for (const auto& flow : before->flows().entries())
        EXPECT_EQ(after->flows().find(flow->id), flow) << flow->id;
    for (const auto& server : before->servers().entries())
        EXPECT_EQ(after->servers().find(server->id), server) << server->id;
    for (const auto& run : before->runs().entries())
        EXPECT_EQ(after->runs().find(run->id), run) << run->id;
    auto run = decode_run(*after->runs().find(id)).value();
    ASSERT_EQ(run.edge_values.size(), 1u);
    EXPECT_EQ(run.edge_values[0].edge_id, "T-D");
}
