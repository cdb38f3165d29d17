/*
 * Checks how generate_input_combinations turns a node's per-handle value lists into combinations,
 * and how generate_combination_key writes each combination as text. The helpers build a
 * NodeInputState from plain maps and sets, then reduce results to their keys, so each expectation
 * compares strings. The tests cover readiness, ordering by handle name, skipping keys already in
 * processed_combinations, duplicate values and the key's JSON form.
 */
#include "engine/flow_executor.h"

#include <gtest/gtest.h>

using namespace fenmarlo;

namespace {

// Uses a fixed node id; processed_combinations starts empty unless a test inserts into it
// afterwards.
NodeInputState state_of(std::map<std::string, std::vector<JsonValue>> values, std::set<std::string> required)
{
    NodeInputState state;
    state.node_id = "n";
    state.input_values = std::move(values);
    state.required_handles = std::move(required);
    return state;
}

// Each combination as its key, which shows handles and values in one text.
std::vector<std::string> keys_of(const std::vector<HandleValues>& combinations)
{
    std::vector<std::string> keys;
    for (const auto& combination : combinations)
        keys.push_back(generate_combination_key(combination));
    return keys;
}

} // namespace

// No value on some required handle, or no values at all, gives no combinations; an empty list on a
// required handle counts as no value.
TEST(InputCombinations, NotReadyGivesNone)
{
    struct Case {
        const char* name;
        NodeInputState state;
    };
    const Case cases[] = {
        {"nothing at all", state_of({}, {})},
        {"required handles but no values", state_of({}, {"a"})},
        {"values on a only", state_of({{"a", {1, 2, 3}}}, {"a", "b"})},
        {"empty list on a required handle", state_of({{"a", {1}}, {"b", {}}}, {"a", "b"})},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(generate_input_combinations(c.state).empty()) << c.name;
}

TEST(InputCombinations, FirstHandleInByteOrderVariesSlowest)
{
    // Two values on "a" and three on "b" give 2 × 3 = 6 combinations, with "a" held while "b"
    // cycles through x, y, z.
    auto state = state_of({{"b", {"x", "y", "z"}}, {"a", {1, 2}}}, {"a", "b"});
    EXPECT_EQ(keys_of(generate_input_combinations(state)),
        (std::vector<std::string>{
            R"([["a",1],["b","x"]])",
            R"([["a",1],["b","y"]])",
            R"([["a",1],["b","z"]])",
            R"([["a",2],["b","x"]])",
            R"([["a",2],["b","y"]])",
            R"([["a",2],["b","z"]])",
        }));

    // Byte order, not numeric: "input-10" before "input-2", and a prefix first.
    auto numbered = state_of({{"input-2", {"two"}}, {"input-10", {"ten"}}, {"input", {0}}}, {});
    // With no required handles, every handle that has values still takes part, so all three form
    // one combination.
    EXPECT_EQ(keys_of(generate_input_combinations(numbered)),
        (std::vector<std::string>{R"([["input",0],["input-10","ten"],["input-2","two"]])"}));
}

TEST(InputCombinations, ProcessedCombinationsAreLeftOutInOrder)
{
    auto state = state_of({{"a", {1, 2}}, {"b", {"x", "y", "z"}}}, {"a", "b"});
    // The inserted text must equal generate_combination_key's output exactly; only that one of the
    // six drops, and the other five keep their order.
    state.processed_combinations.insert(R"([["a",1],["b","x"]])");
    EXPECT_EQ(keys_of(generate_input_combinations(state)),
        (std::vector<std::string>{
            R"([["a",1],["b","y"]])",
            R"([["a",1],["b","z"]])",
            R"([["a",2],["b","x"]])",
            R"([["a",2],["b","y"]])",
            R"([["a",2],["b","z"]])",
        }));
}

TEST(InputCombinations, SameValueTwiceGivesTwoEqualCombinations)
{
    // Equal values are not merged into one combination, yet a single processed key then removes
    // both.
    auto state = state_of({{"input", {7, 7}}}, {"input"});
    EXPECT_EQ(keys_of(generate_input_combinations(state)),
        (std::vector<std::string>{R"([["input",7]])", R"([["input",7]])"}));
    state.processed_combinations.insert(R"([["input",7]])");
    EXPECT_TRUE(generate_input_combinations(state).empty());
}

TEST(CombinationKey, Forms)
{
    struct Case {
        HandleValues combination;
        const char* key;
    };
    // Handles sort by name, object members sort, 1.0 stays distinct from 1, quotes and newlines
    // are escaped as in JSON, and no handles give "[]".
    const Case cases[] = {
        {{}, "[]"},
        {{{"input-0", "x"}, {"input", 1}}, R"([["input",1],["input-0","x"]])"},
        {{{"input", JsonValue::parse(R"({"b":null,"a":true})")}}, R"([["input",{"a":true,"b":null}]])"},
        {{{"input", JsonValue::parse("1")}}, R"([["input",1]])"},
        {{{"input", JsonValue::parse("1.0")}}, R"([["input",1.0]])"},
        {{{"in\"put", "line\nfeed"}}, R"([["in\"put","line\nfeed"]])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(generate_combination_key(c.combination), c.key);
}
