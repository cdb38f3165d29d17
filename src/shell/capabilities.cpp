/*
 * Builds the compiled-in permission manifests and capability set, and decides at call time whether
 * a page may run a shell or plug-in command. default_capability_set turns the part_commands table
 * into manifests, expands the named default sets through collect_set into full
 * "plugin:<part>|<command>" names, and grants each to the window "main" for the application's own
 * content. command_access_check passes names without the "plugin:" prefix through as program
 * commands and looks the others up in the grants, matching the window label with glob_match.
 * plugin_scope_allows checks a plug-in's deny patterns before its allow patterns.
 */
#include "capabilities.h"

#include "app_origin.h"

namespace fenmarlo::shell {

namespace {

// One row of the table below; `manifest` is the manifest's name, and the shell's own parts carry a
// "core:" prefix.
struct PartCommands {
    std::string_view manifest;
    // The commands of the part's "default" set.
    std::vector<std::string_view> defaults;
    // The part's other commands: defined, but granted to no window.
    std::vector<std::string_view> others;
};

// The commands of the shell's parts and of its plug-ins. Only the default sets are
// granted; the other commands are listed so that a call of one is told apart from
// a name that exists nowhere (both are refused).
const std::vector<PartCommands> part_commands = {
    {"core:app", {"name", "version", "identifier", "shell_version"}, {"show", "hide", "set_theme"}},
    {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
    {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
    {"core:menu",
        {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
            "set_as_app_menu", "set_as_window_menu", "set_as_window_list_menu", "set_as_help_menu", "text", "set_text",
            "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"},
        {}},
    {"core:path",
        {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}, {}},
    {"core:resources", {"close"}, {}},
    {"core:tray",
        {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
            "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
        {}},
    {"core:webview", {"list", "position", "size", "toggle_devtools"}, {"create", "close", "set_zoom"}},
    {"core:window",
        {"list", "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor", "current_monitor",
            "primary_monitor", "available_monitors", "monitor_from_point", "cursor_position", "theme", "title",
            "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
            "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
            "toggle_maximize"},
        {"set_title", "set_size", "set_position", "minimize", "maximize", "unmaximize", "show", "hide", "close",
            "destroy", "set_fullscreen", "set_always_on_top", "set_focus", "start_dragging"}},
    {"dialog", {"message", "ask", "confirm", "open", "save"}, {}},
    {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
    {"store",
        {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries", "length",
            "reload", "save"},
        {}},
    {"updater", {"check", "download", "install", "download_and_install"}, {}},
};

// The plug-in name in a command name: "core:window" commands are "plugin:window|...".
std::string_view command_prefix(std::string_view manifest)
{
    // Drops the five characters of "core:", so "core:window" gives "window"; a plug-in such as
    // "opener" keeps its name as it is.
    return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

constexpr std::string_view plugin_command_prefix = "plugin:";

std::string command_name(std::string_view manifest, std::string_view command)
{
    // For example, ("core:app", "name") gives "plugin:app|name".
    return plugin_command_name(command_prefix(manifest), command);
}

std::vector<PermissionManifest> default_manifests()
{
    std::vector<PermissionManifest> manifests;
    // The "core" manifest defines no commands of its own; its default set only names each core
    // part's default set, so "core:default" expands through all of them.
    PermissionManifest core{.name = "core", .commands = {}, .default_set = {}};
    for (const auto& part : part_commands) {
        PermissionManifest manifest{.name = std::string(part.manifest), .commands = {}, .default_set = {}};
        for (auto command : part.defaults) {
            manifest.commands.emplace_back(command);
            // Only default commands get an "allow-" entry; `others` land in `commands` alone and
            // so are never expanded into grants.
            manifest.default_set.push_back("allow-" + std::string(command));
        }
        for (auto command : part.others)
            manifest.commands.emplace_back(command);
        // Only the "core:" parts are gathered under "core:default"; the dialog, opener, store and
        // updater sets must be named on their own.
        if (part.manifest.starts_with("core:"))
            core.default_set.push_back(std::string(part.manifest) + ":default");
        manifests.push_back(std::move(manifest));
    }
    manifests.insert(manifests.begin(), std::move(core));
    return manifests;
}

const PermissionManifest* find_manifest(const std::vector<PermissionManifest>& manifests, std::string_view name)
{
    for (const auto& manifest : manifests)
        if (manifest.name == name)
            return &manifest;
    return nullptr;
}

void collect_set(const std::vector<PermissionManifest>& manifests, std::string_view set_name,
    std::vector<std::string>& out, int depth)
{
    // Splits at the last colon: "core:app:default" gives manifest "core:app" and set "default",
    // and "core:default" gives "core" and "default". A name without a colon, or a nesting deeper
    // than 8, adds nothing.
    auto colon = set_name.rfind(':');
    if (colon == std::string_view::npos || depth > 8)
        return;
    const auto* manifest = find_manifest(manifests, set_name.substr(0, colon));
    // Only "default" sets are known; an unknown manifest or any other set name adds nothing and
    // reports no error.
    if (!manifest || set_name.substr(colon + 1) != "default")
        return;
    for (const auto& entry : manifest->default_set) {
        // "allow-" is six characters long. Any other entry is taken as a set name and expanded one
        // level deeper. Duplicates are not removed.
        if (entry.starts_with("allow-"))
            out.push_back(command_name(manifest->name, std::string_view(entry).substr(6)));
        else
            collect_set(manifests, entry, out, depth + 1);
    }
}

} // namespace

std::vector<std::string> permission_set_commands(
    const std::vector<PermissionManifest>& manifests, std::string_view set_name)
{
    std::vector<std::string> commands;
    // An unknown set name gives an empty list.
    collect_set(manifests, set_name, commands, 0);
    return commands;
}

CapabilitySet default_capability_set()
{
    CapabilitySet set;
    set.manifests = default_manifests();
    // Each command of each set gets one grant appended, so a command reached through two of these
    // sets would get two identical grants.
    for (std::string_view permission :
        {"core:default", "dialog:default", "opener:default", "store:default", "updater:default"}) {
        for (auto& command : permission_set_commands(set.manifests, permission)) {
            // `webview_pattern` stays empty; command_access_check does not read it.
            set.grants[command].push_back(
                Grant{.window_pattern = "main", .webview_pattern = std::nullopt, .origin = OriginRule::app_content});
        }
    }
    // Only the opener has a scope, so plugin_scope_allows refuses every URL for any other plug-in.
    set.plugin_scopes["opener"] = UrlScope{.allow = {"mailto:*", "tel:*", "http://*", "https://*"}, .deny = {}};
    return set;
}

bool glob_match(std::string_view pattern, std::string_view text)
{
    // Iterative matching with one backtrack point: linear in practice, never
    // exponential on many stars.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    // `star` is the last '*' seen and `resume` is the text position it currently swallows up to.
    // On a mismatch after a star, the star takes one more character and matching restarts just
    // past it. For pattern "a*c" and text "abbc": 'a' matches, '*' is recorded at 1 with resume 1,
    // 'c' fails against 'b' twice (resume becomes 2, then 3), then 'c' matches at text position 3,
    // giving true.
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::optional<PluginCommandName> parse_plugin_command(std::string_view name)
{
    if (!name.starts_with(plugin_command_prefix))
        return std::nullopt;
    name.remove_prefix(plugin_command_prefix.size());
    auto bar = name.find('|');
    // "plugin:window" with no bar gives plugin "window" and an empty command.
    if (bar == std::string_view::npos)
        return PluginCommandName{.plugin = std::string(name)};
    // Splits at the first bar only: "plugin:a|b|c" gives plugin "a" and command "b|c".
    return PluginCommandName{.plugin = std::string(name.substr(0, bar)), .command = std::string(name.substr(bar + 1))};
}

std::string plugin_command_name(std::string_view plugin, std::string_view command)
{
    std::string name(plugin_command_prefix);
    name += plugin;
    name += '|';
    name += command;
    return name;
}

AccessDecision command_access_check(
    const CapabilitySet& capabilities, std::string_view command, std::string_view window_label, std::string_view origin)
{
    auto plugin_command = parse_plugin_command(command);
    // A name without the "plugin:" prefix never reaches the grants.
    if (!plugin_command)
        return {Access::program_command, {}};
    // The grants map has std::less<>, so the string_view is looked up without building a string.
    // Only the exact full name matches, so a name without "|command" is never a key and is
    // refused.
    if (auto it = capabilities.grants.find(command); it != capabilities.grants.end()) {
        for (const auto& grant : it->second) {
            // An app_content grant needs the origin to equal app_origin exactly.
            bool origin_ok = grant.origin == OriginRule::any || origin == app_origin;
            // The first grant that passes both tests decides.
            if (origin_ok && glob_match(grant.window_pattern, window_label))
                return {Access::granted, {}, std::move(*plugin_command)};
        }
    }
    // An ungranted command that a manifest defines and a name that exists nowhere get the same
    // refusal text.
    return {Access::refused, "Command " + std::string(command) + " not allowed by ACL"};
}

bool plugin_scope_allows(const CapabilitySet& capabilities, std::string_view plugin, std::string_view url)
{
    auto it = capabilities.plugin_scopes.find(plugin);
    if (it == capabilities.plugin_scopes.end())
        return false;
    // Deny patterns are checked first, so a deny match wins over any allow.
    for (const auto& pattern : it->second.deny)
        if (glob_match(pattern, url))
            return false;
    for (const auto& pattern : it->second.allow)
        if (glob_match(pattern, url))
            return true;
    return false;
}

} // namespace fenmarlo::shell
