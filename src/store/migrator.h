#pragma once

// Format migrations of the stored document. They work on the raw JsonValue, not on
// records: an older document may not decode as the current FlowStore at all.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "base/result.h"

namespace fenmarlo {

using MigrationStep = std::function<Result<JsonValue>(JsonValue)>;

struct Migration {
    std::string from_version;
    std::string to_version;
    MigrationStep step_fn;
};

class MigrationRegistry {
public:
    // Appends a step. Nothing is checked: duplicates and cycles are the caller's
    // business (the path search relies on there being no cycle).
    void register_migration(std::string_view from_version, std::string_view to_version, MigrationStep step_fn);

    // Follows registered steps from `from` while the version differs from `to`
    // and some step starts at it, then applies that path in order. A version no
    // step starts at (a newer one, or no version at all) gives the value back
    // unchanged.
    Result<JsonValue> migrate(JsonValue value, std::string_view from, std::string_view to) const;

    const std::vector<Migration>& migrations() const { return m_migrations; }

private:
    std::vector<Migration> m_migrations;
};

Result<JsonValue> migrate_0_0_0_to_0_0_1(JsonValue value);
Result<JsonValue> migrate_0_0_1_to_0_0_2(JsonValue value);
Result<JsonValue> migrate_0_0_2_to_0_0_3(JsonValue value);
Result<JsonValue> migrate_0_0_3_to_0_0_4(JsonValue value);
Result<JsonValue> migrate_0_0_4_to_0_0_5(JsonValue value);

// The five steps from 0.0.0 to 0.0.5, in registration order.
MigrationRegistry init_migrations();

} // namespace fenmarlo
