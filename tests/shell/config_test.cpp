// The compiled-in application context.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <regex>

#include "app_context.h"

namespace fenmarlo::shell {
namespace {

// Tests the application context built from the compiled-in texts: its identity and one window, the
// package version, the updater settings, the embedded page files and their script hashes, the
// default window icon, the capability grants, and the errors for texts that don't parse. context()
// builds the context on its first call, and every later call returns that same instance. A failed
// build throws with the build's error, so each test that reads the context fails with that
// message. page_file and file_key_matching look up embedded files by key for the tests that check
// the page build.
const AppContext& context()
{
    static const AppContext built = [] {
        auto result = build_app_context();
        if (!result)
            throw std::runtime_error(result.error());
        return std::move(result).value();
    }();
    return built;
}

std::string page_file(std::string_view key)
{
    // A missing key throws with the key in the message, so the failure names the file instead of a
    // test reading an empty string.
    const auto* file = context().page_files.find(key);
    if (!file)
        throw std::runtime_error("no page file " + std::string(key));
    return PageFiles::decompress(*file).value();
}

// The whole key must match the pattern. If several keys match, the last one in entries() order is
// kept; an empty result means no key matched, which callers assert against.
std::string file_key_matching(const std::string& pattern)
{
    std::regex re(pattern);
    std::string found;
    for (const auto& file : context().page_files.entries())
        if (std::regex_match(std::string(file.key), re))
            found = file.key;
    return found;
}

TEST(AppContext, CarriesTheApplicationsIdentityAndItsOneWindow)
{
    const auto& config = context().config;
    EXPECT_EQ(config.product_name, "fenmarlo");
    EXPECT_EQ(config.version, "0.0.5");
    EXPECT_EQ(config.identifier, "dev.fenmarlo.app");
    EXPECT_EQ(config.frontend_dist, "../dist");
    EXPECT_EQ(config.bundle_icons,
        (std::vector<std::string>{
            "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_FALSE(config.security.csp.has_value());
    EXPECT_FALSE(config.security.asset_protocol);
    EXPECT_FALSE(config.tray_icon);
    EXPECT_TRUE(config.dev_url.starts_with("http://"));

    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "fenmarlo");
    EXPECT_EQ(main.width, 800);
    EXPECT_EQ(main.height, 600);
    EXPECT_TRUE(main.create && main.visible && main.focus && main.resizable && main.decorations && main.file_drop);
    EXPECT_FALSE(main.center || main.fullscreen || main.maximized || main.always_on_top || main.devtools);
    // window() is checked by address against the only entry, so it returns a pointer into
    // config.windows; an unknown label gives nullptr.
    EXPECT_EQ(context().window("main"), &main);
    EXPECT_EQ(context().window("other"), nullptr);

    const auto& package = context().package;
    EXPECT_EQ(package.name, "fenmarlo");
    EXPECT_EQ(package.package_name, "fenmarlo");
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 0u);
    EXPECT_EQ(package.version.patch, 5u);
    EXPECT_FALSE(package.description.empty());
}

TEST(AppContext, CarriesTheUpdaterSettingsOfTheBuild)
{
    // at() throws when there is no updater entry, which fails this test instead of reading an
    // empty value.
    const auto& updater = context().config.plugins.at("updater");
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    auto endpoint = updater.at("endpoints")[0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;
    auto key = updater.at("pubkey").get<std::string>();
    // The key is checked only for its length and its base64 alphabet; it is not decoded or
    // verified.
    EXPECT_EQ(key.size(), 152u);
    EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9+/]+=*"))) << key;
    EXPECT_EQ(context().config.plugins.size(), 1u);
}

// Builds a CSP hash source from the SHA-256 of the bytes. The 32 digest bytes encode to 44 base64
// characters, 11 groups of 4, which fits the 64-byte buffer with its terminator. The quotes and
// the "sha256-" prefix add 9 characters, giving the 53 checked below.
std::string hash_source(const std::string& bytes)
{
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    unsigned char base64[64];
    int length = EVP_EncodeBlock(base64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64), length) + "'";
}

TEST(AppContext, EmbedsThePageBuildWithTheScriptsHashes)
{
    auto script = file_key_matching("/assets/index-[A-Za-z0-9_-]+\\.js");
    auto style = file_key_matching("/assets/index-[A-Za-z0-9_-]+\\.css");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());
    EXPECT_NE(context().page_files.find("/index.html"), nullptr);
    EXPECT_NE(context().page_files.find("/fenmarlo.svg"), nullptr);
    // Keys are stored with a leading slash; the same name without it is not found.
    EXPECT_EQ(context().page_files.find("index.html"), nullptr);

    // Stored compressed: the script shrinks to less than a third.
    const auto* stored = context().page_files.find(script);
    // For example, a 300 KB script must be stored in under 100 KB to pass.
    EXPECT_LT(stored->compressed.size() * 3, page_file(script).size());

    // Every script (the page's and the code editor's workers) has its hash; the
    // document, the style sheet and the images have none.
    std::vector<std::string> expected;
    for (const auto& file : context().page_files.entries())
        if (file.key.ends_with(".js"))
            expected.push_back(hash_source(page_file(file.key)));
    std::vector<std::string> hashes;
    // The comparison is in order: csp_hashes must list the script hashes in the same order in
    // which entries() yields the .js files.
    for (const auto& hash : context().page_files.csp_hashes("/index.html")) {
        EXPECT_EQ(hash.kind, CspHashKind::script);
        EXPECT_EQ(hash.source.size(), 53u);
        hashes.emplace_back(hash.source);
    }
    EXPECT_EQ(hashes, expected);
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), hash_source(page_file(script))), hashes.end());
}

TEST(AppContext, TheDocumentHoldsWhatThePageNeedsInOrder)
{
    auto html = page_file("/index.html");
    EXPECT_TRUE(html.starts_with("<!doctype html>")) << html;
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    const std::vector<std::string> head_in_order = {
        R"(<meta charset="UTF-8" />)",
        R"(<link rel="icon" type="image/svg+xml" href="/fenmarlo.svg" />)",
        R"(<meta name="viewport" content="width=device-width, initial-scale=1.0" />)",
        R"(<title>Fenmarlo</title>)",
        R"(<script type="module" crossorigin src="/assets/index-)",
        R"(<link rel="stylesheet" crossorigin href="/assets/index-)",
        R"(</head>)",
    };
    // at moves past the end of each part that is found, so each part is searched for only after
    // the previous one. A part placed out of order is then not found, and the assertion names it.
    std::size_t at = 0;
    for (const auto& part : head_in_order) {
        auto found = html.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << html;
        at = found + part.size();
    }
    // Adding 6 skips the "<body>" tag itself. The text up to "</body>" must be only the root div,
    // with whitespace allowed around it.
    auto body = html.substr(html.find("<body>") + 6);
    body = body.substr(0, body.find("</body>"));
    EXPECT_TRUE(std::regex_match(body, std::regex(R"(\s*<div id="root"></div>\s*)"))) << body;
}

TEST(AppContext, TheDefaultWindowIconIsTheBundleIconsPixels)
{
    const auto& icon = context().default_window_icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    // 32 × 32 pixels × 4 bytes of RGBA is 4096 bytes, or 128 bytes per row.
    ASSERT_EQ(icon.rgba.size(), 4096u);

    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(FENMARLO_SOURCE_DIR "/icons/32x32.png", &error);
    ASSERT_NE(png, nullptr) << error->message;
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
    const guchar* pixels = gdk_pixbuf_read_pixels(png);
    int stride = gdk_pixbuf_get_rowstride(png);
    // The rows are compared one at a time because the pixbuf's rowstride may include padding
    // beyond the 128 bytes of pixels, while icon.rgba is tightly packed.
    for (int y = 0; y < 32; ++y)
        ASSERT_EQ(0, std::memcmp(pixels + y * stride, icon.rgba.data() + y * 128, 128)) << "row " << y;
    g_object_unref(png);
}

TEST(AppContext, GrantsTheDefaultSetsToTheWindowMain)
{
    const auto& capabilities = context().capabilities;
    EXPECT_EQ(capabilities.manifests.size(), 14u);
    EXPECT_EQ(capabilities.grants.size(), 110u);

    std::map<std::string, int> per_part;
    for (const auto& [command, grants] : capabilities.grants) {
        ASSERT_TRUE(command.starts_with("plugin:")) << command;
        // The part is the text between "plugin:" and the bar, so "plugin:window|close" counts
        // toward "window". The expected counts below sum to 110, matching the grant total above.
        per_part[command.substr(7, command.find('|') - 7)] += 1;
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].window_pattern, "main");
        EXPECT_FALSE(grants[0].webview_pattern.has_value());
        EXPECT_EQ(grants[0].origin, OriginRule::app_content);
    }
    EXPECT_EQ(per_part,
        (std::map<std::string, int>{{"app", 4}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8}, {"resources", 1},
            {"tray", 11}, {"webview", 4}, {"window", 26}, {"dialog", 5}, {"opener", 2}, {"store", 14},
            {"updater", 4}}));
    for (const char* command : {"plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url"})
        EXPECT_TRUE(capabilities.grants.contains(command)) << command;
    // Shows that the default sets leave some window commands ungranted.
    EXPECT_FALSE(capabilities.grants.contains("plugin:window|set_title"));

    ASSERT_EQ(capabilities.plugin_scopes.size(), 1u);
    const auto& opener = capabilities.plugin_scopes.at("opener");
    EXPECT_EQ(opener.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_TRUE(opener.deny.empty());
}

TEST(AppContext, ATextThatDoesNotParseFailsTheBuild)
{
    struct Case {
        std::string version;
        std::string dev_url;
        std::string error;
    };
    // Each case starts from the compiled-in texts and changes only the version and the development
    // address, so any error comes from one of those two fields. The version must have three parts
    // without leading zeros. The address needs a scheme and a port, and port 99999 is rejected.
    for (const auto& c : std::vector<Case>{
             {"0.0", "http://127.0.0.1:1420", "version \"0.0\" is not major.minor.patch"},
             {"0.0.05", "http://127.0.0.1:1420", "invalid patch number in version \"0.0.05\""},
             {"1.x.0", "http://127.0.0.1:1420", "invalid minor number in version \"1.x.0\""},
             {"0.0.5", "127.0.0.1:1420", "invalid development server address \"127.0.0.1:1420\""},
             {"0.0.5", "http://localhost", "invalid development server address \"http://localhost\""},
             {"0.0.5", "http://localhost:99999", "invalid development server address \"http://localhost:99999\""},
         }) {
        auto texts = compiled_in_context_texts();
        texts.version = c.version;
        texts.dev_url = c.dev_url;
        auto built = build_app_context(texts);
        ASSERT_FALSE(built.ok()) << c.version << " " << c.dev_url;
        EXPECT_EQ(built.error(), c.error);
    }
    // parse_semver splits off the pre-release after '-' and the build metadata after '+'; neither
    // is part of the major.minor.patch numbers.
    auto pre_release = parse_semver("1.2.3-beta.1+build.5");
    ASSERT_TRUE(pre_release.ok());
    EXPECT_EQ(pre_release->pre_release, "beta.1");
    EXPECT_EQ(pre_release->build, "build.5");
}

} // namespace
} // namespace fenmarlo::shell
