/*
 * Keeps a list of version-to-version steps for the raw stored JSON and applies a chain of them.
 * migrate first walks from the starting version toward the target, taking at each version the
 * first registered step that starts there. Only then does it run the collected steps in order,
 * each on the previous one's output. init_migrations registers the steps that bring a document up
 * to 0.0.5.
 */
#include "store/migrator.h"

namespace fenmarlo {

void MigrationRegistry::register_migration(
    std::string_view from_version, std::string_view to_version, MigrationStep step_fn)
{
    m_migrations.push_back({std::string(from_version), std::string(to_version), std::move(step_fn)});
}

Result<JsonValue> MigrationRegistry::migrate(JsonValue value, std::string_view from, std::string_view to) const
{
    std::vector<const Migration*> path;
    std::string current(from);
    // Example: from "0.0.2" to "0.0.5" collects three steps, 0.0.2→0.0.3, 0.0.3→0.0.4 and
    // 0.0.4→0.0.5.
    while (current != to) {
        const Migration* next = nullptr;
        for (const auto& migration : m_migrations) {
            // First match wins, so when two steps start at the same version, the one registered
            // earlier is taken.
            if (migration.from_version == current) {
                next = &migration;
                break;
            }
        }
        // A gap ends the walk but keeps what was found: from "0.0.3" to "0.0.9" collects the steps
        // to 0.0.5 and applies them, returning a 0.0.5 document.
        if (!next)
            break;
        path.push_back(next);
        current = next->to_version;
    }
    for (const auto* migration : path)
        value = TRY(migration->step_fn(std::move(value)));
    return value;
}

namespace {

// Overwrites or adds each member in list order; a value that is not an object is an error, so
// every step below fails on such a document.
Result<JsonValue> set_members(JsonValue value, std::initializer_list<std::pair<const char*, JsonValue>> members)
{
    if (!value.is_object())
        return make_error("Expected object");
    for (const auto& [key, member] : members)
        value[key] = member;
    return value;
}

} // namespace

Result<JsonValue> migrate_0_0_0_to_0_0_1(JsonValue value)
{
    return set_members(std::move(value), {{"app_version", "0.0.1"}});
}

// 0.0.2 changed how flows and runs are kept; the old ones are dropped, not converted.
Result<JsonValue> migrate_0_0_1_to_0_0_2(JsonValue value)
{
    return set_members(
        std::move(value), {{"flows", JsonValue::array()}, {"runs", JsonValue::array()}, {"app_version", "0.0.2"}});
}

Result<JsonValue> migrate_0_0_2_to_0_0_3(JsonValue value)
{
    return set_members(std::move(value), {{"app_version", "0.0.3"}});
}

Result<JsonValue> migrate_0_0_3_to_0_0_4(JsonValue value)
{
    return set_members(std::move(value), {{"app_version", "0.0.4"}});
}

Result<JsonValue> migrate_0_0_4_to_0_0_5(JsonValue value)
{
    return set_members(std::move(value), {{"app_version", "0.0.5"}});
}

MigrationRegistry init_migrations()
{
    MigrationRegistry registry;
    // Each from version appears once here, so the path from any registered version is unique.
    registry.register_migration("0.0.0", "0.0.1", migrate_0_0_0_to_0_0_1);
    registry.register_migration("0.0.1", "0.0.2", migrate_0_0_1_to_0_0_2);
    registry.register_migration("0.0.2", "0.0.3", migrate_0_0_2_to_0_0_3);
    registry.register_migration("0.0.3", "0.0.4", migrate_0_0_3_to_0_0_4);
    registry.register_migration("0.0.4", "0.0.5", migrate_0_0_4_to_0_0_5);
    return registry;
}

} // namespace fenmarlo
