#pragma once

// The nine persisted records and their two JSON forms:
// - reply form (to_json_text / append_json_text): compact text, fields in
//   declaration order; what command replies and the run event carry;
// - store form (to_json_value): a JsonValue, so every object's keys come out in
//   byte order; what goes into the store under "flow-store";
// - store text (append_store_text): the store form's text as the store file holds
//   it (json_append_pretty of to_json_value at the same depth), written directly.
// from_json_value reads either the object form (unknown keys skipped) or the array
// form (fields by position) and fails with exactly one of four error texts.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "base/result.h"

namespace fenmarlo {

struct Position {
    double x = 0;
    double y = 0;

    void append_json_text(std::string& out) const;
    std::string to_json_text() const;
    JsonValue to_json_value() const;
    void append_store_text(std::string& out, std::size_t depth) const;
    static Result<Position> from_json_value(JsonValue&& value);
    bool operator==(const Position&) const = default;
};

struct Node {
    std::string id;
    Position position;
    std::string type;
    JsonValue data;

    void append_json_text(std::string& out) const;
    std::string to_json_text() const;
    JsonValue to_json_value() const;
    void append_store_text(std::string& out, std::size_t depth) const;
    static Result<Node> from_json_value(JsonValue&& value);
    bool operator==(const Node&) const = default;
};

struct Edge {
    std::string id;
    std::string source;
    std::string source_handle;
    std::string target;
    std::string target_handle;

    void append_json_text(std::string& out) const;
    std::string to_json_text() const;
    JsonValue to_json_value() const;
    void append_store_text(std::string& out, std::size_t depth) const;
    static Result<Edge> from_json_value(JsonValue&& value);
    bool operator==(const Edge&) const = default;
};

struct Flow {
    std::string name;
    std::vector<Node> nodes;
    std::vector<Edge> edges;

    void append_json_text(std::string& out) const;
    std::string to_json_text() const;
    JsonValue to_json_value() const;
    void append_store_text(std::string& out, std::size_t depth) const;
    static Result<Flow> from_json_value(JsonValue&& value);
    // Reads the member "flow" of a command's argument object, copying it; `args`
    // is left as it was. The caller checks that the member is there (its own
    // "missing required key" text names the command): an absent member, or `args`
    // that is not an object, reads as null ("invalid type: null, expected struct
    // Flow").
    static Result<Flow> from_command_argument(const JsonValue& args);
    bool operator==(const Flow&) const = default;
};

struct Tool {
    std::string name;
    std::optional<std::string> description;
    JsonValue input_schema; // JSON key "inputSchema"

    void append_json_text(std::string& out) const;
    std::string to_json_text() const;
    JsonValue to_json_value() const;
    void append_store_text(std::string& out, std::size_t depth) const;
    static Result<Tool> from_json_value(JsonValue&& value);
    std::string diagnostic_text() const;
    bool operator==(const Tool&) const = default;
};

// A JSON array whose elements each read as a Tool; the first failure ends the read.
Result<std::vector<Tool>> tools_from_json_value(JsonValue&& value);

struct Server {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::unordered_map<std::string, std::string> env;
    std::optional<std::vector<Tool>> tools; // none until the first tool listing

    void append_json_text(std::string& out) const;
    std::string to_json_text() const;
    JsonValue to_json_value() const;
    void append_store_text(std::string& out, std::size_t depth) const;
    static Result<Server> from_json_value(JsonValue&& value);
    // Reads the member "server" like Flow::from_command_argument reads "flow"; an
    // absent or null "tools" gives none, an array (even empty) a list.
    static Result<Server> from_command_argument(const JsonValue& args);
    std::string diagnostic_text() const;
    bool operator==(const Server&) const = default;
};

struct EdgeValue {
    std::string edge_id;
    JsonValue value;
    std::string timestamp;
    std::uint64_t sequence = 0;
    std::string source_node;
    std::string source_handle;
    std::string target_node;
    std::string target_handle;

    void append_json_text(std::string& out) const;
    std::string to_json_text() const;
    JsonValue to_json_value() const;
    void append_store_text(std::string& out, std::size_t depth) const;
    static Result<EdgeValue> from_json_value(JsonValue&& value);
    bool operator==(const EdgeValue&) const = default;
};

struct Run {
    std::string id;
    std::string flow_id;
    std::string created_at;
    std::vector<EdgeValue> edge_values;
    // The failure's text, for a run whose execution failed. Written only when
    // there is one, so every other run keeps its four members in both forms; read
    // from the object form only, so the array form keeps its four elements.
    std::optional<std::string> error;

    void append_json_text(std::string& out) const;
    std::string to_json_text() const;
    JsonValue to_json_value() const;
    void append_store_text(std::string& out, std::size_t depth) const;
    static Result<Run> from_json_value(JsonValue&& value);
    bool operator==(const Run&) const = default;
};

inline constexpr const char* store_format_version = "0.0.5";

struct FlowStore {
    std::string app_version;
    std::unordered_map<std::string, Flow> flows;
    std::unordered_map<std::string, Server> servers;
    std::unordered_map<std::string, Run> runs;

    // app_version "0.0.5", no flows, servers or runs.
    static FlowStore make_default();

    void append_json_text(std::string& out) const;
    std::string to_json_text() const;
    JsonValue to_json_value() const;
    static Result<FlowStore> from_json_value(JsonValue&& value);
    bool operator==(const FlowStore&) const = default;
};

} // namespace fenmarlo
