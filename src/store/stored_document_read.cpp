// Loading a large document without holding it as JSON: the scan finds each
// record's text, and each record is read, checked and given its texts on its own,
// on as many threads as there are cores.

#include "store/stored_document.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "json/json_scan.h"

namespace fenmarlo {

namespace {

// A document this small is read on the calling thread alone.
constexpr std::size_t parallel_from_bytes = 1 << 20;
// Records taken by a thread at a time.
constexpr std::size_t records_per_grab = 16;
// The largest block of reply texts; large enough for huge pages.
constexpr std::size_t max_block_bytes = std::size_t(4) << 20;

struct Loading {
    std::shared_ptr<const void> file; // holds the records' texts
    std::size_t max_depth; // levels a record may nest
};

// What one loading thread reuses from record to record, so that the only memory
// it takes afresh is what the records keep: their reply texts (in blocks) and
// their summaries. Their store texts stay in the file's text.
struct Scratch {
    TextArena arena;
    std::string reply;
    std::string store;
};

// The record's text as read again and written by the store: the check that
// keeping the record's own texts loses nothing its text held.
bool writes_alike(std::string_view text, const std::string& store_text, std::size_t max_depth)
{
    auto value = json_parse_text(text, max_depth);
    if (!value)
        return false;
    std::string written;
    json_append_pretty(written, value.value(), record_file_depth);
    return written == store_text;
}

template <typename R> std::optional<R> decoded(const JsonMember& member, const Loading& loading)
{
    auto value = json_parse_text(member.value, loading.max_depth);
    if (!value)
        return std::nullopt;
    auto record = R::from_json_value(std::move(value).value());
    if (!record)
        return std::nullopt;
    return std::move(record).value();
}

// The record with its two texts, or null when its text is not written as the
// store writes it: the record must then stay as its text has it (an unknown key,
// the array form, another number form), which only the plain value can do.
template <typename Kept, typename R>
std::shared_ptr<const StoredRecord<Kept>> stored(const JsonMember& member, const Loading& loading, Scratch& scratch)
{
    auto record = decoded<R>(member, loading);
    if (!record)
        return nullptr;
    scratch.store.clear();
    record->append_store_text(scratch.store, record_file_depth);
    SharedText store;
    if (scratch.store == member.value)
        store = SharedText(loading.file, member.value);
    else if (writes_alike(member.value, scratch.store, loading.max_depth))
        store = scratch.arena.add(scratch.store);
    else
        return nullptr;
    scratch.reply.clear();
    record->append_json_text(scratch.reply);
    SharedText reply = scratch.arena.add(scratch.reply);
    Kept kept;
    if constexpr (std::is_same_v<Kept, R>)
        kept = std::move(*record);
    else
        kept = summary_of(*record);
    return std::make_shared<const StoredRecord<Kept>>(StoredRecord<Kept>{
        .id = member.key, .record = std::move(kept), .reply_text = std::move(reply), .store_text = std::move(store)});
}

// The three maps' members and where their records go.
struct Records {
    std::vector<JsonMember> flows;
    std::vector<JsonMember> servers;
    std::vector<JsonMember> runs;
    std::vector<StoredFlowPtr> stored_flows;
    std::vector<StoredServerPtr> stored_servers;
    std::vector<StoredRunPtr> stored_runs;

    std::size_t count() const { return flows.size() + servers.size() + runs.size(); }

    // Reads record `index` of all of them, counted over flows, runs, servers.
    bool read(std::size_t index, const Loading& loading, Scratch& scratch)
    {
        if (index < flows.size())
            return (stored_flows[index] = stored<FlowSummary, Flow>(flows[index], loading, scratch)) != nullptr;
        index -= flows.size();
        if (index < runs.size())
            return (stored_runs[index] = stored<RunSummary, Run>(runs[index], loading, scratch)) != nullptr;
        index -= runs.size();
        return (stored_servers[index] = stored<Server, Server>(servers[index], loading, scratch)) != nullptr;
    }
};

bool read_all(Records& records, const Loading& loading, std::size_t text_size)
{
    records.stored_flows.resize(records.flows.size());
    records.stored_servers.resize(records.servers.size());
    records.stored_runs.resize(records.runs.size());
    const std::size_t count = records.count();
    const std::size_t threads = text_size < parallel_from_bytes ? 1 : std::max(1u, std::thread::hardware_concurrency());
    // The reply texts come to about half of the document's text.
    const std::size_t block_size = std::clamp(text_size / 2 / threads, std::size_t(4096), max_block_bytes);
    std::atomic<std::size_t> next = 0;
    std::atomic<bool> failed = false;
    auto work = [&] {
        try {
            Scratch scratch{.arena = TextArena(block_size), .reply = {}, .store = {}};
            while (!failed) {
                std::size_t from = next.fetch_add(records_per_grab);
                if (from >= count)
                    return;
                for (std::size_t i = from; i < std::min(count, from + records_per_grab); ++i)
                    if (!records.read(i, loading, scratch))
                        failed = true;
            }
        } catch (const std::exception&) {
            // Out of memory here leaves the document to the plain reader, which
            // reports it in its own way.
            failed = true;
        }
    };
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // No room for another thread's stack: the threads there are do it all.
            break;
        }
    }
    work();
    helpers.clear();
    return !failed;
}

// The members of the map at the start of `text` in the order the store writes
// them, with where the map ends; nothing for any other order, or a key given twice.
std::optional<std::vector<JsonMember>> increasing_members(std::string_view text, std::size_t& end)
{
    auto members = split_json_object_prefix(text, end);
    if (!members)
        return std::nullopt;
    for (std::size_t i = 1; i < members->size(); ++i)
        if (!((*members)[i - 1].key < (*members)[i].key))
            return std::nullopt;
    return members;
}

// The document's four members, each found once in one scan of its text.
bool read_structure(JsonObjectScan& document, Records& records)
{
    bool version = false;
    bool flows = false;
    bool servers = false;
    bool runs = false;
    while (document.next()) {
        const std::string& key = document.key();
        if (key == "app_version" && !version) {
            auto text = document.skip_value();
            if (!text)
                return false;
            auto value = json_parse_text(*text);
            if (!value || value.value() != store_format_version)
                return false;
            version = true;
            continue;
        }
        std::vector<JsonMember>* map = nullptr;
        bool* seen = nullptr;
        if (key == "flows")
            map = &records.flows, seen = &flows;
        else if (key == "servers")
            map = &records.servers, seen = &servers;
        else if (key == "runs")
            map = &records.runs, seen = &runs;
        if (!map || *seen)
            return false;
        std::size_t end = 0;
        auto members = increasing_members(document.value_text(), end);
        if (!members)
            return false;
        *map = std::move(*members);
        *seen = true;
        document.take_value(end);
    }
    return !document.failed() && version && flows && servers && runs;
}

} // namespace

StoredValueRead read_stored_document(const StoreFileMember& member)
{
    JsonObjectScan document(member.text);
    Records records;
    // The document is one level, its maps a second; a record may nest the rest.
    if (!read_structure(document, records) || member.max_depth < 3)
        return {};
    if (!read_all(records, {.file = member.file, .max_depth = member.max_depth - 2}, document.end()))
        return {};
    auto stored = std::make_shared<const StoredDocument>(StoredDocument::Parts{
        .app_version = store_format_version,
        .flows = std::make_shared<const FlowMap>(std::move(records.stored_flows)),
        .servers = std::make_shared<const ServerMap>(std::move(records.stored_servers)),
        .runs = std::make_shared<const RunMap>(std::move(records.stored_runs)),
    });
    return {.value = std::move(stored), .length = document.end()};
}

} // namespace fenmarlo
