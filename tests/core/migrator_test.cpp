/*
 * Checks the migration steps built by init_migrations and the rules of MigrationRegistry::migrate.
 * migrate takes a document, a starting version and a target version, and applies the registered
 * steps one after another. The tests cover the order of the steps, the result of migrating from
 * each known and unknown version, and the rejection of non-object documents. They also check what
 * happens when a step fails or when the steps run out before the target. Results are compared as
 * compact JSON text, which lists members in byte order of their keys.
 */
#include "store/migrator.h"

#include <gtest/gtest.h>

using namespace fenmarlo;

namespace {

// A parse failure counts as a test failure tagged with the input text, and a default JsonValue
// comes back so the calling test still runs to its own checks.
JsonValue parse(std::string_view text)
{
    auto value = json_parse_text(text);
    EXPECT_TRUE(value.ok()) << text;
    return value.ok() ? std::move(value).value() : JsonValue();
}

} // namespace

TEST(Migrator, RegistryHoldsTheFiveStepsInOrder)
{
    // The pairs are collected in the order migrations() yields them, so the comparison checks the
    // order as well as which steps exist.
    auto registry = init_migrations();
    std::vector<std::pair<std::string, std::string>> steps;
    for (const auto& migration : registry.migrations())
        steps.emplace_back(migration.from_version, migration.to_version);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"0.0.0", "0.0.1"}, {"0.0.1", "0.0.2"}, {"0.0.2", "0.0.3"}, {"0.0.3", "0.0.4"}, {"0.0.4", "0.0.5"}};
    EXPECT_EQ(steps, expected);
}

TEST(Migrator, MigratesToCurrentVersion)
{
    struct Case {
        const char* from;
        const char* document;
        const char* expected;
    };
    // Trace of the first case: it starts at "0.0.0", so all five steps run, app_version is added
    // and set to "0.0.5", and "extra" passes every step unchanged. Starting at "0.0.2" or later
    // skips the step that rewrites flows and runs, so they keep their input values.
    const Case cases[] = {
        // The 0.0.1 -> 0.0.2 step drops flows and runs; servers and unknown members stay.
        {"0.0.0", R"({"flows":{"a":1},"servers":{"s":2},"runs":{},"extra":true})",
            R"({"app_version":"0.0.5","extra":true,"flows":[],"runs":[],"servers":{"s":2}})"},
        {"0.0.1", R"({"app_version":"0.0.1","flows":{"a":1}})", R"({"app_version":"0.0.5","flows":[],"runs":[]})"},
        {"0.0.2", R"({"app_version":"0.0.2","flows":{"a":1},"servers":{},"runs":{"r":3}})",
            R"({"app_version":"0.0.5","flows":{"a":1},"runs":{"r":3},"servers":{}})"},
        {"0.0.3", R"({"app_version":"0.0.3","flows":{}})", R"({"app_version":"0.0.5","flows":{}})"},
        {"0.0.4", R"({"app_version":"0.0.4"})", R"({"app_version":"0.0.5"})"},
        // No step starts here: the value comes back as it was, version included.
        {"0.0.5", R"({"app_version":"0.0.5","flows":{}})", R"({"app_version":"0.0.5","flows":{}})"},
        {"0.0.6", R"({"app_version":"0.0.6"})", R"({"app_version":"0.0.6"})"},
        {"1.0", R"({"app_version":"1.0"})", R"({"app_version":"1.0"})"},
        {"", R"({"app_version":""})", R"({"app_version":""})"},
    };
    // One registry serves every case; each migrate call gets its own freshly parsed document.
    auto registry = init_migrations();
    for (const auto& c : cases) {
        // The target is fixed at "0.0.5". A starting version with no registered step, such as
        // "0.0.6", "1.0" or the empty string, still gives an ok result holding the input.
        auto result = registry.migrate(parse(c.document), c.from, "0.0.5");
        ASSERT_TRUE(result.ok()) << c.from << ": " << result.error();
        EXPECT_EQ(json_compact_text(result.value()), c.expected) << c.from;
    }
}

TEST(Migrator, NonObjectDocumentFailsOnTheFirstStep)
{
    auto registry = init_migrations();
    // Each of these inputs is valid JSON but not an object, and the step starting at "0.0.0"
    // rejects every one with the same text.
    for (const char* document : {"[]", "\"text\"", "5", "true", "null"}) {
        auto result = registry.migrate(parse(document), "0.0.0", "0.0.5");
        ASSERT_FALSE(result.ok()) << document;
        EXPECT_EQ(result.error(), "Expected object");
    }
}

TEST(Migrator, FirstFailingStepStopsThePath)
{
    MigrationRegistry registry;
    int later_steps = 0;
    // The first step always fails, and the counter shows that the step after it is never invoked.
    registry.register_migration("a", "b", [](JsonValue) -> Result<JsonValue> { return make_error("broken"); });
    registry.register_migration("b", "c", [&](JsonValue v) -> Result<JsonValue> {
        ++later_steps;
        return v;
    });
    auto result = registry.migrate(JsonValue::object(), "a", "c");
    ASSERT_FALSE(result.ok());
    // The failing step's text is passed out as make_error was given it, with nothing added.
    EXPECT_EQ(result.error(), "broken");
    EXPECT_EQ(later_steps, 0);
}

TEST(Migrator, PathStoppingShortIsStillApplied)
{
    MigrationRegistry registry;
    // Only "a" to "b" is registered, so the target "z" cannot be reached.
    registry.register_migration("a", "b", [](JsonValue v) -> Result<JsonValue> {
        v["step"] = "ab";
        return v;
    });
    // The result is still ok and carries the value after the last step taken, so success alone
    // does not show that the target version was reached.
    auto result = registry.migrate(JsonValue::object(), "a", "z");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(json_compact_text(result.value()), R"({"step":"ab"})");
}
