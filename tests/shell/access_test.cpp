// Who may call what: the capability checks of page calls and the opener's scope.

#include <gtest/gtest.h>

#include "capabilities.h"

namespace fenmarlo::shell {
namespace {

// The table covers the three outcomes. Names without the lowercase "plugin:" prefix go to the
// program's own dispatcher unchecked. Plugin names pass only when the command, window and origin
// all fit a grant. Every other name is refused with an error that names the command.
TEST(CommandAccessCheck, ProgramCommandsPassAndPluginCommandsNeedAGrant)
{
    // Held const, so no check below can change the set through it.
    const auto capabilities = default_capability_set();
    // The page's own origin; the one row with another origin is refused even from the main window.
    constexpr std::string_view own = "fenmarlo://localhost";
    struct Case {
        std::string_view command;
        std::string_view window;
        std::string_view origin;
        Access access;
        std::string_view error;
    };
    // "main2" is refused while "main" passes, so a grant for the main window does not reach other
    // windows whose names start with it; "Plugin:" with a capital P is not read as a plugin name
    // and passes as a program command.
    const std::vector<Case> cases = {
        {"get_flow_store", "main", own, Access::program_command, ""},
        {"create_run_from_node", "other", own, Access::program_command, ""},
        // Unknown names go to the dispatcher too, which rejects them as not found.
        {"no_such_command", "main", own, Access::program_command, ""},
        {"Plugin:event|listen", "main", own, Access::program_command, ""},
        {"plugin:event|listen", "main", own, Access::granted, ""},
        {"plugin:event|unlisten", "main", own, Access::granted, ""},
        {"plugin:opener|open_url", "main", own, Access::granted, ""},
        {"plugin:app|version", "main", own, Access::granted, ""},
        {"plugin:event|listen", "settings", own, Access::refused, "Command plugin:event|listen not allowed by ACL"},
        {"plugin:event|listen", "main2", own, Access::refused, "Command plugin:event|listen not allowed by ACL"},
        {"plugin:event|listen", "main", "https://example.org", Access::refused,
            "Command plugin:event|listen not allowed by ACL"},
        {"plugin:window|set_title", "main", own, Access::refused, "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:nothing|at_all", "main", own, Access::refused, "Command plugin:nothing|at_all not allowed by ACL"},
        {"plugin:", "main", own, Access::refused, "Command plugin: not allowed by ACL"},
    };
    for (const auto& c : cases) {
        // Both passing kinds carry an empty error, so each row checks the access kind and the
        // error text together.
        auto decision = command_access_check(capabilities, c.command, c.window, c.origin);
        // The streamed text names the failing row, since one test runs all of them.
        EXPECT_EQ(decision.access, c.access) << c.command << " from " << c.window;
        EXPECT_EQ(decision.error, c.error) << c.command << " from " << c.window;
    }
}

// The name is split after "plugin:" at the first bar, so "plugin:a|b|c" gives plugin "a" and
// command "b|c"; with no bar, the whole rest is the plugin and the command is empty.
TEST(PluginCommandName, SplitsAtTheFirstBarAndIsWrittenBackAsItWasRead)
{
    struct Case {
        std::string_view name;
        std::optional<std::pair<std::string_view, std::string_view>> parts;
    };
    const std::vector<Case> cases = {
        {"plugin:event|listen", std::pair{"event", "listen"}},
        {"plugin:opener|open_url", std::pair{"opener", "open_url"}},
        {"plugin:a|b|c", std::pair{"a", "b|c"}},
        {"plugin:|", std::pair{"", ""}},
        {"plugin:event", std::pair{"event", ""}},
        {"plugin:", std::pair{"", ""}},
        {"get_flow_store", std::nullopt},
        {"Plugin:event|listen", std::nullopt},
        {"plugin", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_plugin_command(c.name);
        // ASSERT ends the test before parsed or c.parts could be dereferenced while empty.
        ASSERT_EQ(parsed.has_value(), c.parts.has_value()) << c.name;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->plugin, c.parts->first) << c.name;
        EXPECT_EQ(parsed->command, c.parts->second) << c.name;
        // Only names with a bar are rebuilt: "plugin:" and "plugin:|" both parse to ("", ""), so
        // no single rebuilt name could match both.
        if (c.name.find('|') != std::string_view::npos) {
            EXPECT_EQ(plugin_command_name(parsed->plugin, parsed->command), c.name);
        }
    }
    // A granted call says what it names; the others name nothing.
    const auto capabilities = default_capability_set();
    // Only a granted decision carries the parsed plugin and command.
    auto granted = command_access_check(capabilities, "plugin:event|unlisten", "main", "fenmarlo://localhost");
    EXPECT_EQ(granted.plugin_command.plugin, "event");
    EXPECT_EQ(granted.plugin_command.command, "unlisten");
    // Same command from a window without a grant: the decision leaves plugin_command empty.
    auto refused = command_access_check(capabilities, "plugin:event|unlisten", "other", "fenmarlo://localhost");
    EXPECT_EQ(refused.plugin_command.plugin, "");
}

// The opener accepts http and https with "//", mailto and tel; "https:" without slashes, file,
// javascript, the page's own scheme and the empty string are all refused.
TEST(PluginScope, TheOpenerOpensWebMailAndPhoneAddressesOnly)
{
    const auto capabilities = default_capability_set();
    struct Case {
        std::string_view url;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{{"https://example.org/", true}, {"http://127.0.0.1:8080/x?y#z", true},
             {"mailto:someone@example.org", true}, {"tel:+4912345", true}, {"https:example.org", false},
             {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"fenmarlo://localhost/index.html", false},
             {"", false}}) {
        EXPECT_EQ(plugin_scope_allows(capabilities, "opener", c.url), c.allowed) << c.url;
    }
    // A plugin name with no scope in the set allows nothing, even a URL the opener would accept.
    EXPECT_FALSE(plugin_scope_allows(capabilities, "store", "https://example.org/"));
}

// '*' matches any run of characters, including an empty one; '?' matches exactly one.
TEST(GlobMatch, StarsAndQuestionMarks)
{
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool matches;
    };
    // The last row's text has no 'b', so no split of its many stars can match; it tests a
    // star-heavy pattern against a long text.
    for (const auto& c : std::vector<Case>{{"main", "main", true}, {"main", "mains", false}, {"main*", "main-2", true},
             {"*", "", true}, {"m?in", "main", true}, {"m?in", "min", false}, {"https://*", "https://a/b/c", true},
             {"*a*b*c", "xxaxxbxxc", true}, {"*a*b*c", "xxaxxbxx", false},
             {"a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}}) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

// core:default expands into the commands of its parts' default sets; the counts 85 and 26 pin the
// sizes of the built-in manifests and change whenever one of them does.
TEST(PermissionSets, CoresDefaultIsTheDefaultsOfItsNineParts)
{
    const auto capabilities = default_capability_set();
    auto core = permission_set_commands(capabilities.manifests, "core:default");
    EXPECT_EQ(core.size(), 85u);
    EXPECT_EQ(permission_set_commands(capabilities.manifests, "core:window:default").size(), 26u);
    EXPECT_EQ(permission_set_commands(capabilities.manifests, "opener:default"),
        (std::vector<std::string>{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
    // An unknown set name gives an empty list rather than an error.
    EXPECT_TRUE(permission_set_commands(capabilities.manifests, "nothing:default").empty());
}

} // namespace
} // namespace fenmarlo::shell
