#pragma once

// The FlowStore document as the store holds it: decoded once, as records shared
// by every reader. A record never changes once stored; a changing step makes a new
// document that shares every record it did not change. Each record keeps its two
// written forms, so an answer or a save copies texts instead of encoding records.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/kv_store.h"
#include "store/records.h"
#include "kvstore/shared_text.h"

namespace fenmarlo {

// Where a record lies in the store file: in the top-level object, under
// "flow-store", in one of its maps. Its store text is indented for that depth.
inline constexpr std::size_t record_file_depth = 3;

// What document steps read of flows and runs without decoding them. The rest is
// needed only by an execution, which decodes its flow and its run from their
// texts. Servers are few and small, and kept whole.
struct FlowSummary {
    std::vector<std::string> node_ids;
};

struct RunSummary {
    std::string flow_id;
    std::string created_at;
};

FlowSummary summary_of(const Flow& flow);
RunSummary summary_of(const Run& run);

template <typename Kept> struct StoredRecord {
    std::string id; // the record's key in its map
    Kept record; // a summary, or the whole server
    SharedText reply_text; // to_json_text of the record
    SharedText store_text; // append_store_text at record_file_depth
};

using StoredFlow = StoredRecord<FlowSummary>;
using StoredServer = StoredRecord<Server>;
using StoredRun = StoredRecord<RunSummary>;
using StoredFlowPtr = std::shared_ptr<const StoredFlow>;
using StoredServerPtr = std::shared_ptr<const StoredServer>;
using StoredRunPtr = std::shared_ptr<const StoredRun>;

StoredFlowPtr make_stored_flow(std::string id, const Flow& flow);
StoredServerPtr make_stored_server(std::string id, Server server);
StoredRunPtr make_stored_run(std::string id, const Run& run);

// The whole record, read back from its text.
Result<Flow> decode_flow(const StoredFlow& flow);
Result<Run> decode_run(const StoredRun& run);

// Records by id, in byte order of the ids (which is how the store file lists
// them); also the iteration order of the replies' maps, which promise none.
template <typename Kept> class RecordMap {
public:
    using Ptr = std::shared_ptr<const StoredRecord<Kept>>;

    RecordMap() = default;
    // `entries` in strictly increasing order of their ids.
    explicit RecordMap(std::vector<Ptr> entries) : m_entries(std::move(entries)) {}

    const std::vector<Ptr>& entries() const { return m_entries; }
    // The record under `id`, or null.
    Ptr find(std::string_view id) const;
    // Copies with one record put in (replacing the one of its id) or taken out.
    RecordMap with(Ptr entry) const;
    RecordMap without(std::string_view id) const;

private:
    typename std::vector<Ptr>::const_iterator lower_bound(std::string_view id) const;

    std::vector<Ptr> m_entries;
};

using FlowMap = RecordMap<FlowSummary>;
using ServerMap = RecordMap<Server>;
using RunMap = RecordMap<RunSummary>;

class StoredDocument;
using DocumentSnapshot = std::shared_ptr<const StoredDocument>;

class StoredDocument final : public StoredValue {
public:
    struct Parts {
        std::string app_version;
        std::shared_ptr<const FlowMap> flows;
        std::shared_ptr<const ServerMap> servers;
        std::shared_ptr<const RunMap> runs;
    };

    // `as_stored`: the plain value this document was decoded from, when it must
    // still read and write as that value (unknown members, array forms and the
    // like stay until a step changes the document).
    explicit StoredDocument(Parts parts, StoredValuePtr as_stored = nullptr);

    // The records of a decoded FlowStore.
    static DocumentSnapshot from_flow_store(FlowStore document, StoredValuePtr as_stored = nullptr);
    // A plain stored value, decoded; fails with the FlowStore reader's text.
    static Result<DocumentSnapshot> decode(const StoredValuePtr& plain);

    const Parts& parts() const { return m_parts; }
    const std::string& app_version() const { return m_parts.app_version; }
    const FlowMap& flows() const { return *m_parts.flows; }
    const ServerMap& servers() const { return *m_parts.servers; }
    const RunMap& runs() const { return *m_parts.runs; }
    bool holds_plain_value() const { return m_as_stored != nullptr; }

    // FlowStore::to_json_text of the document.
    std::string reply_text() const;

    JsonValue to_json_value() const override;
    void append_file_text(FileTextOut& out, std::size_t depth) const override;

private:
    Parts m_parts;
    StoredValuePtr m_as_stored;
};

// Reads the document in a store file (a StoredValueReader): its structure in one
// scan, then the records one by one, several at once when the document is large.
// It takes only a current document whose records are all written as the store
// writes them (whitespace aside) and declines anything else, which the store then
// holds as plain JSON for the document steps to decode.
StoredValueRead read_stored_document(const StoreFileMember& member);

// The changes of one document step: records put in and taken out of the document
// it started from, which stays as it was. Every step's result is written from
// its records, also when it changed nothing.
class DocumentChange {
public:
    explicit DocumentChange(DocumentSnapshot base);

    // The document with the changes made so far.
    const StoredDocument& document() const { return *m_document; }

    void put_flow(StoredFlowPtr flow);
    void remove_flow(std::string_view id);
    void put_server(StoredServerPtr server);
    void remove_server(std::string_view id);
    void put_run(StoredRunPtr run);
    void remove_run(std::string_view id);

    DocumentSnapshot result() const;

private:
    void replace(StoredDocument::Parts parts);
    template <typename Map, typename Change>
    void change_map(std::shared_ptr<const Map> StoredDocument::Parts::*map, Change&& change);

    DocumentSnapshot m_document;
};

} // namespace fenmarlo
