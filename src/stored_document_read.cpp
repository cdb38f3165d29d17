// Loading a large document without holding it as JSON: the scan finds each
// record's text, and each record is read, checked and given its texts on its own,
// on as many threads as there are cores.

#include "stored_document.h"

#include <atomic>
#include <exception>
#include <thread>

#include "json_scan.h"

namespace fenmarlo {

namespace {

// A document this small is read on the calling thread alone.
constexpr std::size_t parallel_from_bytes = 1 << 20;
// Records taken by a thread at a time.
constexpr std::size_t records_per_grab = 16;

bool keys_increase(const std::vector<JsonMember>& members)
{
    for (std::size_t i = 1; i < members.size(); ++i)
        if (!(members[i - 1].key < members[i].key))
            return false;
    return true;
}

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

template <typename R, typename Make>
auto read_record(const JsonMember& member, std::size_t max_depth, Make&& make)
    -> decltype(make(std::string(), std::declval<R>()))
{
    auto value = json_parse_text(member.value, max_depth);
    if (!value)
        return nullptr;
    auto record = R::from_json_value(std::move(value).value());
    if (!record)
        return nullptr;
    auto stored = make(member.key, std::move(record).value());
    // A file the store wrote holds exactly these texts; anything else (an unknown
    // key, the array form, another number form) must stay as it was.
    if (stored->store_text != member.value && !writes_alike(member.value, stored->store_text, max_depth))
        return nullptr;
    return stored;
}

StoredRunPtr make_run_entry(std::string id, Run run) { return make_stored_run(std::move(id), run); }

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
    bool read(std::size_t index, std::size_t max_depth)
    {
        if (index < flows.size())
            return (stored_flows[index] = read_record<Flow>(flows[index], max_depth, make_stored_flow)) != nullptr;
        index -= flows.size();
        if (index < runs.size())
            return (stored_runs[index] = read_record<Run>(runs[index], max_depth, make_run_entry)) != nullptr;
        index -= runs.size();
        return (stored_servers[index] = read_record<Server>(servers[index], max_depth, make_stored_server)) !=
               nullptr;
    }
};

bool read_all(Records& records, std::size_t max_depth, std::size_t text_size)
{
    records.stored_flows.resize(records.flows.size());
    records.stored_servers.resize(records.servers.size());
    records.stored_runs.resize(records.runs.size());
    const std::size_t count = records.count();
    std::atomic<std::size_t> next = 0;
    std::atomic<bool> failed = false;
    auto work = [&] {
        try {
            while (!failed) {
                std::size_t from = next.fetch_add(records_per_grab);
                if (from >= count)
                    return;
                for (std::size_t i = from; i < std::min(count, from + records_per_grab); ++i)
                    if (!records.read(i, max_depth))
                        failed = true;
            }
        } catch (const std::exception&) {
            // Out of memory here leaves the document to the plain reader, which
            // reports it in its own way.
            failed = true;
        }
    };
    std::size_t threads = text_size < parallel_from_bytes ? 1 : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i)
        helpers.emplace_back(work);
    work();
    helpers.clear();
    return !failed;
}

const JsonMember* member_named(const std::vector<JsonMember>& members, std::string_view key)
{
    const JsonMember* found = nullptr;
    for (const auto& member : members) {
        if (member.key != key)
            continue;
        if (found)
            return nullptr;
        found = &member;
    }
    return found;
}

std::optional<std::vector<JsonMember>> increasing_members(const JsonMember* map)
{
    if (!map)
        return std::nullopt;
    auto members = split_json_object(map->value);
    if (!members || !keys_increase(*members))
        return std::nullopt;
    return members;
}

} // namespace

StoredValuePtr read_stored_document(std::string_view text, std::size_t max_depth)
{
    auto members = split_json_object(text);
    if (!members || members->size() != 4)
        return nullptr;
    const JsonMember* version = member_named(*members, "app_version");
    if (!version)
        return nullptr;
    auto version_text = json_parse_text(version->value);
    if (!version_text || version_text.value() != store_format_version)
        return nullptr;

    Records records;
    auto flows = increasing_members(member_named(*members, "flows"));
    auto servers = increasing_members(member_named(*members, "servers"));
    auto runs = increasing_members(member_named(*members, "runs"));
    if (!flows || !servers || !runs)
        return nullptr;
    records.flows = std::move(*flows);
    records.servers = std::move(*servers);
    records.runs = std::move(*runs);
    // The document is one level, its maps a second; a record may nest the rest.
    if (max_depth < 3 || !read_all(records, max_depth - 2, text.size()))
        return nullptr;
    return std::make_shared<const StoredDocument>(StoredDocument::Parts{
        .app_version = store_format_version,
        .flows = std::make_shared<const FlowMap>(std::move(records.stored_flows)),
        .servers = std::make_shared<const ServerMap>(std::move(records.stored_servers)),
        .runs = std::make_shared<const RunMap>(std::move(records.stored_runs)),
    });
}

} // namespace fenmarlo
