/*
 * Builds the cross product of a node's received handle values and drops each combination whose
 * canonical key is already in processed_combinations, so both functions must keep one key format.
 */
#include "engine/flow_executor.h"

namespace fenmarlo {

std::vector<HandleValues> generate_input_combinations(const NodeInputState& state)
{
    if (state.input_values.empty())
        return {};
    // Any required handle without a value blocks the node entirely, even when other handles have
    // values.
    for (const auto& handle : state.required_handles) {
        auto found = state.input_values.find(handle);
        if (found == state.input_values.end() || found->second.empty())
            return {};
    }

    // input_values is ordered by handle id, so the first handle varies slowest.
    std::vector<HandleValues> combinations{HandleValues{}};
    // Each handle multiplies the list: a with [1,2] then b with [x] gives {a:1,b:x},{a:2,b:x}; a
    // handle with values outside required_handles varies too.
    for (const auto& [handle, values] : state.input_values) {
        std::vector<HandleValues> extended;
        extended.reserve(combinations.size() * values.size());
        for (const auto& combination : combinations) {
            for (const auto& value : values) {
                auto& next = extended.emplace_back(combination);
                next.emplace(handle, value);
            }
        }
        combinations = std::move(extended);
    }

    // With nothing processed yet every combination is fresh, so no keys are built.
    if (state.processed_combinations.empty())
        return combinations;
    std::vector<HandleValues> fresh;
    fresh.reserve(combinations.size());
    for (auto& combination : combinations) {
        if (!state.processed_combinations.contains(generate_combination_key(combination)))
            fresh.push_back(std::move(combination));
    }
    return fresh;
}

std::string generate_combination_key(const HandleValues& combination)
{
    // HandleValues is ordered by handle id already. Our writer cannot fail, so the
    // key is never the empty text.
    std::string key = "[";
    bool first = true;
    for (const auto& [handle, value] : combination) {
        if (!first)
            key += ',';
        first = false;
        key += '[';
        json_append_string(key, handle);
        key += ',';
        json_append_compact(key, value);
        key += ']';
    }
    key += ']';
    return key;
}

} // namespace fenmarlo
