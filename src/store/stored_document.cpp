/*
 * Keeps the FlowStore document in memory as shared records that never change, and writes it out
 * again. The make_stored_* functions turn a decoded flow, server or run into a record holding its
 * summary and two precomputed texts, and from_flow_store sorts those records by id into
 * RecordMaps. RecordMap finds entries by binary search, and with/without build new maps that share
 * the entry pointers they leave alone. DocumentChange applies each put or remove by copying Parts
 * and swapping one map, so the base snapshot stays as it was. reply_text and append_file_text join
 * the stored texts, except that a document still tied to a plain value hands its output to that
 * value.
 */
#include "store/stored_document.h"

#include <algorithm>

#include "kvstore/store_text.h"

namespace fenmarlo {

namespace {

// The text is indented for record_file_depth, so it fits only at a record's place in a store file,
// where append_file_map pastes it unchanged.
template <typename R> SharedText store_text_of(const R& record)
{
    std::string out;
    record.append_store_text(out, record_file_depth);
    return SharedText(std::move(out));
}

// Reads the whole record back from its store text. A parse failure returns through TRY before
// from_json_value runs.
template <typename R> Result<R> decoded(const SharedText& store_text)
{
    auto value = TRY(json_parse_text(store_text.view(), store_file_max_depth));
    return R::from_json_value(std::move(value));
}

template <typename Kept>
std::shared_ptr<const RecordMap<Kept>> sorted_map(std::vector<std::shared_ptr<const StoredRecord<Kept>>> entries)
{
    // Byte order of the ids is what RecordMap's binary search needs and the order in which the
    // store file lists records.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    return std::make_shared<const RecordMap<Kept>>(std::move(entries));
}

// This is only an estimate for reserve. Each entry counts its id, its text and 16 bytes for
// quotes, colon, comma and escapes. For example, id "a1" with a 100-byte text adds 118.
template <typename Kept> std::size_t texts_size(const RecordMap<Kept>& map, SharedText StoredRecord<Kept>::*text)
{
    std::size_t size = 0;
    for (const auto& entry : map.entries())
        size += entry->id.size() + ((*entry).*text).size() + 16;
    return size;
}

// {"id":<reply>,...}
template <typename Kept> void append_reply_map(std::string& out, const RecordMap<Kept>& map)
{
    // This is the compact form with no whitespace. Reply texts are pasted as they are, so each
    // must already be complete JSON.
    out += '{';
    bool first = true;
    for (const auto& entry : map.entries()) {
        if (!first)
            out += ',';
        first = false;
        json_append_string(out, entry->id);
        out += ':';
        out += entry->reply_text.view();
    }
    out += '}';
}

// The map as the store file holds it, one level below the document, whose
// members lie at `depth`.
template <typename Kept> void append_file_map(FileTextOut& file, const RecordMap<Kept>& map, std::size_t depth)
{
    std::string& out = file.text();
    // An empty map stays "{}" on one line instead of an opened and closed block.
    if (map.entries().empty()) {
        out += "{}";
        return;
    }
    // From append_file_text the maps come at depth 2, so entries are indented 6 spaces and the
    // closing brace 4, which matches the indentation of the store texts.
    const std::string entry_indent((depth + 1) * 2, ' ');
    out += "{\n";
    bool first = true;
    for (const auto& entry : map.entries()) {
        if (!first)
            out += ",\n";
        first = false;
        out += entry_indent;
        json_append_string(out, entry->id);
        out += ": ";
        out += entry->store_text.view();
        // Hands each finished record to the file, so the buffer never has to hold the whole map.
        file.checkpoint();
    }
    out += '\n';
    out.append(depth * 2, ' ');
    out += '}';
}

template <typename Kept> JsonValue json_map(const RecordMap<Kept>& map)
{
    // Parses every store text again, so the result has the records' full content rather than their
    // summaries.
    JsonValue object = JsonValue::object();
    for (const auto& entry : map.entries())
        object[entry->id] = json_parse_text(entry->store_text.view(), store_file_max_depth).value();
    return object;
}

} // namespace

FlowSummary summary_of(const Flow& flow)
{
    FlowSummary summary;
    // Keeps only the node ids, in node order.
    summary.node_ids.reserve(flow.nodes.size());
    for (const auto& node : flow.nodes)
        summary.node_ids.push_back(node.id);
    return summary;
}

RunSummary summary_of(const Run& run)
{
    return RunSummary{.flow_id = run.flow_id, .created_at = run.created_at};
}

StoredFlowPtr make_stored_flow(std::string id, const Flow& flow)
{
    // Both texts are made here from the whole flow. After this only the summary survives, and
    // decode_flow is the way back to the full flow.
    return std::make_shared<const StoredFlow>(StoredFlow{.id = std::move(id),
        .record = summary_of(flow),
        .reply_text = SharedText(flow.to_json_text()),
        .store_text = store_text_of(flow)});
}

StoredServerPtr make_stored_server(std::string id, Server server)
{
    // The texts are produced before the server is moved into the record.
    SharedText reply(server.to_json_text());
    SharedText store = store_text_of(server);
    return std::make_shared<const StoredServer>(StoredServer{.id = std::move(id),
        .record = std::move(server),
        .reply_text = std::move(reply),
        .store_text = std::move(store)});
}

StoredRunPtr make_stored_run(std::string id, const Run& run)
{
    return std::make_shared<const StoredRun>(StoredRun{.id = std::move(id),
        .record = summary_of(run),
        .reply_text = SharedText(run.to_json_text()),
        .store_text = store_text_of(run)});
}

Result<Flow> decode_flow(const StoredFlow& flow)
{
    return decoded<Flow>(flow.store_text);
}

Result<Run> decode_run(const StoredRun& run)
{
    return decoded<Run>(run.store_text);
}

// ---- RecordMap ----

template <typename Kept>
auto RecordMap<Kept>::lower_bound(std::string_view id) const -> typename std::vector<Ptr>::const_iterator
{
    // A binary search that compares ids with a string_view. It is valid only because the entries
    // are sorted.
    return std::lower_bound(
        m_entries.begin(), m_entries.end(), id, [](const Ptr& entry, std::string_view key) { return entry->id < key; });
}

template <typename Kept> auto RecordMap<Kept>::find(std::string_view id) const -> Ptr
{
    auto it = lower_bound(id);
    if (it == m_entries.end() || (*it)->id != id)
        return nullptr;
    return *it;
}

template <typename Kept> RecordMap<Kept> RecordMap<Kept>::with(Ptr entry) const
{
    // Example: for ids a, c, e, with(c') finds c, so replaces is true and the result is a, c', e.
    // with(d) finds e and gives a, c, d, e. Only pointers are copied.
    auto at = lower_bound(entry->id);
    bool replaces = at != m_entries.end() && (*at)->id == entry->id;
    std::vector<Ptr> entries;
    entries.reserve(m_entries.size() + 1);
    entries.insert(entries.end(), m_entries.begin(), at);
    entries.push_back(std::move(entry));
    entries.insert(entries.end(), replaces ? at + 1 : at, m_entries.end());
    return RecordMap(std::move(entries));
}

template <typename Kept> RecordMap<Kept> RecordMap<Kept>::without(std::string_view id) const
{
    // An id that is not present gives back a copy of this map unchanged.
    auto at = lower_bound(id);
    if (at == m_entries.end() || (*at)->id != id)
        return *this;
    std::vector<Ptr> entries;
    entries.reserve(m_entries.size() - 1);
    entries.insert(entries.end(), m_entries.begin(), at);
    entries.insert(entries.end(), at + 1, m_entries.end());
    return RecordMap(std::move(entries));
}

// The member templates are defined only in this file, so these three maps are the only ones other
// files can use.
template class RecordMap<FlowSummary>;
template class RecordMap<Server>;
template class RecordMap<RunSummary>;

// ---- StoredDocument ----

StoredDocument::StoredDocument(Parts parts, StoredValuePtr as_stored)
    : m_parts(std::move(parts)), m_as_stored(std::move(as_stored))
{
}

DocumentSnapshot StoredDocument::from_flow_store(FlowStore document, StoredValuePtr as_stored)
{
    std::vector<StoredFlowPtr> flows;
    flows.reserve(document.flows.size());
    for (const auto& [id, flow] : document.flows)
        flows.push_back(make_stored_flow(id, flow));
    std::vector<StoredServerPtr> servers;
    servers.reserve(document.servers.size());
    // The document is taken by value, so its servers are moved into their records instead of being
    // copied.
    for (auto& [id, server] : document.servers)
        servers.push_back(make_stored_server(id, std::move(server)));
    std::vector<StoredRunPtr> runs;
    runs.reserve(document.runs.size());
    for (const auto& [id, run] : document.runs)
        runs.push_back(make_stored_run(id, run));
    return std::make_shared<const StoredDocument>(Parts{.app_version = std::move(document.app_version),
                                                      .flows = sorted_map(std::move(flows)),
                                                      .servers = sorted_map(std::move(servers)),
                                                      .runs = sorted_map(std::move(runs))},
        std::move(as_stored));
}

Result<DocumentSnapshot> StoredDocument::decode(const StoredValuePtr& plain)
{
    // The plain value is kept as as_stored, so the document reads and writes exactly as stored
    // until a step changes it.
    auto document = TRY(FlowStore::from_json_value(plain->to_json_value()));
    return from_flow_store(std::move(document), plain);
}

std::string StoredDocument::reply_text() const
{
    std::string out;
    // The 64 bytes cover the fixed keys, braces and version.
    out.reserve(64 + texts_size(flows(), &StoredFlow::reply_text) + texts_size(servers(), &StoredServer::reply_text) +
        texts_size(runs(), &StoredRun::reply_text));
    // Members follow the order app_version, flows, servers, runs. The file text lists runs before
    // servers.
    out += "{\"app_version\":";
    json_append_string(out, app_version());
    out += ",\"flows\":";
    append_reply_map(out, flows());
    out += ",\"servers\":";
    append_reply_map(out, servers());
    out += ",\"runs\":";
    append_reply_map(out, runs());
    out += '}';
    return out;
}

JsonValue StoredDocument::to_json_value() const
{
    // A document tied to a plain value answers with that value, unknown members included.
    if (m_as_stored)
        return m_as_stored->to_json_value();
    JsonValue object = JsonValue::object();
    object["app_version"] = app_version();
    object["flows"] = json_map(flows());
    object["runs"] = json_map(runs());
    object["servers"] = json_map(servers());
    return object;
}

void StoredDocument::append_file_text(FileTextOut& file, std::size_t depth) const
{
    if (m_as_stored) {
        m_as_stored->append_file_text(file, depth);
        return;
    }
    // The same text throughout, emptied into the file at each checkpoint.
    std::string& out = file.text();
    // The records' texts are indented for the one place the document has in a
    // store file; anywhere else it is written afresh.
    if (depth + 2 != record_file_depth) {
        // Outside the one place in a store file (depth 1, whose records sit at depth 3), the
        // stored texts have the wrong indentation. The whole document is then rebuilt as JSON and
        // pretty-printed.
        json_append_pretty(out, to_json_value(), depth);
        return;
    }
    const std::string member_indent((depth + 1) * 2, ' ');
    out += "{\n";
    out += member_indent;
    out += "\"app_version\": ";
    json_append_string(out, app_version());
    out += ",\n";
    out += member_indent;
    out += "\"flows\": ";
    append_file_map(file, flows(), depth + 1);
    out += ",\n";
    out += member_indent;
    out += "\"runs\": ";
    append_file_map(file, runs(), depth + 1);
    out += ",\n";
    out += member_indent;
    out += "\"servers\": ";
    append_file_map(file, servers(), depth + 1);
    out += '\n';
    out.append(depth * 2, ' ');
    out += '}';
}

// ---- DocumentChange ----

DocumentChange::DocumentChange(DocumentSnapshot base) : m_document(std::move(base))
{
}

void DocumentChange::replace(StoredDocument::Parts parts)
{
    // The new document gets no as_stored, so the first change ends any tie to the plain value.
    m_document = std::make_shared<const StoredDocument>(std::move(parts));
}

template <typename Map, typename Change>
void DocumentChange::change_map(std::shared_ptr<const Map> StoredDocument::Parts::*map, Change&& change)
{
    // Copying Parts copies only the shared pointers, so the maps a step does not touch stay shared
    // with the earlier document.
    auto parts = m_document->parts();
    parts.*map = std::make_shared<const Map>(change(*(parts.*map)));
    replace(std::move(parts));
}

void DocumentChange::put_flow(StoredFlowPtr flow)
{
    // The record is moved inside the lambda, which change_map calls exactly once.
    change_map(&StoredDocument::Parts::flows, [&](const FlowMap& flows) { return flows.with(std::move(flow)); });
}

void DocumentChange::remove_flow(std::string_view id)
{
    change_map(&StoredDocument::Parts::flows, [&](const FlowMap& flows) { return flows.without(id); });
}

void DocumentChange::put_server(StoredServerPtr server)
{
    change_map(
        &StoredDocument::Parts::servers, [&](const ServerMap& servers) { return servers.with(std::move(server)); });
}

void DocumentChange::remove_server(std::string_view id)
{
    change_map(&StoredDocument::Parts::servers, [&](const ServerMap& servers) { return servers.without(id); });
}

void DocumentChange::put_run(StoredRunPtr run)
{
    change_map(&StoredDocument::Parts::runs, [&](const RunMap& runs) { return runs.with(std::move(run)); });
}

void DocumentChange::remove_run(std::string_view id)
{
    change_map(&StoredDocument::Parts::runs, [&](const RunMap& runs) { return runs.without(id); });
}

DocumentSnapshot DocumentChange::result() const
{
    // Written from the records: what only the plain value held is dropped now.
    if (m_document->holds_plain_value())
        return std::make_shared<const StoredDocument>(m_document->parts());
    // A document already built from records is returned and shared as it is.
    return m_document;
}

} // namespace fenmarlo
