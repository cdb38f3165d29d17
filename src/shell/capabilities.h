#pragma once

// The capability set: which commands of the shell and its plug-ins a window's page
// may call. The program's own commands are not in it; they reach the command
// dispatcher from any window of the application's own content.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenmarlo::shell {

// One manifest per part of the shell or per plug-in ("core:window", "opener"). For
// every command it defines "allow-<command>" and "deny-<command>"; its "default" set
// lists permissions, or other manifests' default sets ("core:app:default").
struct PermissionManifest {
    std::string name{};
    std::vector<std::string> commands{};
    std::vector<std::string> default_set{};
};

enum class OriginRule { app_content, any };

struct Grant {
    std::string window_pattern{};
    std::optional<std::string> webview_pattern{};
    OriginRule origin = OriginRule::app_content;
};

struct UrlScope {
    std::vector<std::string> allow{};
    std::vector<std::string> deny{};
};

struct CapabilitySet {
    std::vector<PermissionManifest> manifests;
    // Keyed by the full command name, "plugin:<part>|<command>".
    std::map<std::string, std::vector<Grant>, std::less<>> grants;
    // Plug-in-wide scopes, keyed by plug-in name.
    std::map<std::string, UrlScope, std::less<>> plugin_scopes;
};

// The compiled-in set: the default sets of the shell core and of the dialog,
// opener, store and updater plug-ins, granted to the window "main".
CapabilitySet default_capability_set();

// The commands a set of manifests grants through a permission set
// ("core:default", "opener:default"), as full command names.
std::vector<std::string> permission_set_commands(
    const std::vector<PermissionManifest>& manifests, std::string_view set_name);

// Shell and plug-in commands are named "plugin:<plugin>|<command>"; every other
// name is one of the program's own commands.
struct PluginCommandName {
    std::string plugin{};
    std::string command{};
};

// The parts of a shell or plug-in command's name, split at its first "|" (a name
// without one is all plug-in name); none for a name of the program's own.
std::optional<PluginCommandName> parse_plugin_command(std::string_view name);
std::string plugin_command_name(std::string_view plugin, std::string_view command);

enum class Access {
    // One of the program's own commands: hand it to the command dispatcher.
    program_command,
    // A shell or plug-in command that the calling window may run.
    granted,
    refused,
};

struct AccessDecision {
    Access access;
    // The rejection text when refused.
    std::string error;
    // When granted, what the command's name names.
    PluginCommandName plugin_command{};
};

// Decides, before a page call is carried out, whether it may run. `origin` is the
// calling page's origin ("fenmarlo://localhost" for the application's content).
AccessDecision command_access_check(const CapabilitySet& capabilities, std::string_view command,
    std::string_view window_label, std::string_view origin);

// Whether a plug-in's scope lets it act on `url`; a plug-in without a scope allows
// nothing.
bool plugin_scope_allows(const CapabilitySet& capabilities, std::string_view plugin, std::string_view url);

// Glob match: '*' matches any run of characters (a '/' included), '?' one.
bool glob_match(std::string_view pattern, std::string_view text);

} // namespace fenmarlo::shell
