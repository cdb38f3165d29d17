/*
 * Builds the application's fixed configuration from compiled-in names and four texts, and checks
 * two of those texts as it goes. The version must parse as major.minor.patch with optional
 * pre-release and build parts, and the development address must be http with a port from 1 to
 * 65535. The updater texts are copied as given. Any failed check, or a grant whose window-label
 * pattern is empty, returns an error instead of a context.
 */
#include "app_context.h"

#include <cctype>
#include <charconv>

#include "build_settings.h"
#include "embedded_data.h"

namespace fenmarlo::shell {

namespace {

constexpr std::string_view product_name = "fenmarlo";
constexpr std::string_view identifier = "dev.fenmarlo.app";
constexpr std::string_view description =
    "Draws node-graph flows and runs them, showing every value that crosses an edge";

// Accepts only ASCII letters, digits, '-' and '.', so "rc.1" passes. An empty text fails.
bool is_identifier_text(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'))
            return false;
    return true;
}

// from_chars must consume the whole text. A leading zero is refused except in "0" itself, so "07"
// fails. A number beyond 64 bits fails as out of range. The message names the part and quotes the
// whole version.
Result<std::uint64_t> parse_numeric(std::string_view text, std::string_view what, std::string_view whole)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        (text.size() > 1 && text.front() == '0'))
        return make_error("invalid " + std::string(what) + " in version " + diagnostic_quote(whole));
    return value;
}

// http://host:port with an optional path.
Result<void> check_dev_url(std::string_view url)
{
    constexpr std::string_view scheme = "http://";
    auto fail = [&] { return make_error("invalid development server address " + diagnostic_quote(url)); };
    if (!url.starts_with(scheme))
        return fail();
    auto rest = url.substr(scheme.size());
    auto authority = rest.substr(0, rest.find('/'));
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return fail();
    auto port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return fail();
    return {};
}

WindowConfig main_window()
{
    return WindowConfig{
        .label = "main",
        .url = "index.html",
        .title = std::string(product_name),
        .width = 800,
        .height = 600,
    };
}

} // namespace

Result<SemVer> parse_semver(std::string_view text)
{
    SemVer version;
    auto core = text;
    // Build metadata is cut at the first '+' before the pre-release is looked for, so a hyphen
    // inside it stays there. "1.2.3-rc.1+b-7" gives the build "b-7", the pre-release "rc.1" and
    // the core "1.2.3".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!is_identifier_text(version.build))
            return make_error("invalid build metadata in version " + diagnostic_quote(text));
    }
    if (auto hyphen = core.find('-'); hyphen != std::string_view::npos) {
        version.pre_release = std::string(core.substr(hyphen + 1));
        core = core.substr(0, hyphen);
        if (!is_identifier_text(version.pre_release))
            return make_error("invalid pre-release in version " + diagnostic_quote(text));
    }
    auto first = core.find('.');
    auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos)
        return make_error("version " + diagnostic_quote(text) + " is not major.minor.patch");
    version.major = TRY(parse_numeric(core.substr(0, first), "major number", text));
    version.minor = TRY(parse_numeric(core.substr(first + 1, second - first - 1), "minor number", text));
    version.patch = TRY(parse_numeric(core.substr(second + 1), "patch number", text));
    return version;
}

ContextTexts compiled_in_context_texts()
{
    return ContextTexts{
        .version = std::string(build_settings::version),
        .dev_url = std::string(build_settings::dev_url),
        .updater_endpoint = std::string(build_settings::updater_endpoint),
        .updater_pubkey = std::string(build_settings::updater_pubkey),
    };
}

// Returns the first window whose label matches, or null. The pointer points into `config` and is
// valid while this context lives.
const WindowConfig* AppContext::window(std::string_view label) const
{
    for (const auto& window : config.windows)
        if (window.label == label)
            return &window;
    return nullptr;
}

Result<AppContext> build_app_context(const ContextTexts& texts)
{
    AppContext context;
    auto& config = context.config;
    config.product_name = std::string(product_name);
    // The version text is kept as given. The same text is parsed below into package.version, where
    // a bad version ends the build.
    config.version = texts.version;
    config.identifier = std::string(identifier);
    config.windows = {main_window()};
    // The address is checked before it is stored, so a context never holds an unchecked one.
    TRY_VOID(check_dev_url(texts.dev_url));
    config.dev_url = texts.dev_url;
    config.frontend_dist = "../dist";
    config.bundle_icons = {
        "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    config.plugins = JsonValue::object();
    config.plugins["updater"] = {
        {"endpoints", JsonValue::array({texts.updater_endpoint})},
        {"pubkey", texts.updater_pubkey},
    };

    context.package = PackageInfo{
        .name = std::string(product_name),
        .version = TRY(parse_semver(texts.version)),
        .authors = "",
        .description = std::string(description),
        .package_name = std::string(product_name),
    };
    context.page_files = PageFiles(embedded_page_files(), embedded_csp_hashes());
    context.default_window_icon = WindowIcon{.width = 32, .height = 32, .rgba = embedded_window_icon_rgba()};
    context.capabilities = default_capability_set();
    // Every grant of every command is checked. The first empty pattern found ends the build with
    // the command's name.
    for (const auto& [command, grants] : context.capabilities.grants) {
        for (const auto& grant : grants)
            if (grant.window_pattern.empty())
                return make_error("empty window-label pattern in the grant of " + command);
    }
    return context;
}

} // namespace fenmarlo::shell
