#pragma once

// The application context: the whole compiled-in configuration of the application,
// built once at start-up and read-only afterwards. The program reads no
// configuration file and no environment variable of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capabilities.h"
#include "json/json.h"
#include "page_files.h"
#include "base/result.h"

namespace fenmarlo::shell {

// The window settings that the shell applies; every one not listed keeps the
// toolkit's own behaviour.
struct WindowConfig {
    std::string label{};
    // A page of the application's own files.
    std::string url{};
    std::string title{};
    int width = 800;
    int height = 600;
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool decorations = true;
    bool center = false;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool file_drop = true;
    bool zoom_hotkeys = false;
    bool devtools = false;
};

struct SecurityConfig {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    // The scheme for reading local files by path.
    bool asset_protocol = false;
    std::vector<std::string> asset_scope;
};

struct AppConfig {
    std::string product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    // The page's development server; the running program never loads from it.
    std::string dev_url;
    // The page build's output, relative to the directory of the configuration.
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    SecurityConfig security;
    bool tray_icon = false;
    bool global_script = false;
    // Keyed by plug-in name; only "updater" has settings.
    JsonValue plugins;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    // RGBA, 4 bytes a pixel, row by row.
    std::span<const unsigned char> rgba;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    PageFiles page_files;
    WindowIcon default_window_icon;
    CapabilitySet capabilities;

    const WindowConfig* window(std::string_view label) const;
};

// The texts from which the context is built; parsing any of them may fail.
struct ContextTexts {
    std::string version;
    std::string dev_url;
    std::string updater_endpoint;
    std::string updater_pubkey;
};

// The texts this program is built with.
ContextTexts compiled_in_context_texts();

// Builds the context from the compiled-in constants. With them it cannot fail; it
// fails only when one of the texts does not parse (the version as a semantic
// version, the development-server address as a URL, a window-label pattern).
Result<AppContext> build_app_context(const ContextTexts& texts = compiled_in_context_texts());

Result<SemVer> parse_semver(std::string_view text);

} // namespace fenmarlo::shell
