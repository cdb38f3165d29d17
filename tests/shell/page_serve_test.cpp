// Serving the page files: which file a request path gets, and as what.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "app_context.h"
#include "page_serve.h"

namespace fenmarlo::shell {
namespace {

// Built once on first use from the embedded page files and their CSP hashes, and shared by every
// test here, so each test serves from the same set.
const PageFiles& embedded()
{
    static const PageFiles files(embedded_page_files(), embedded_csp_hashes());
    return files;
}

// Asset names are not fixed, so tests find them by ending: the first key under /assets/ with that
// ending, or an empty string when there is none.
std::string key_ending_with(std::string_view ending)
{
    for (const auto& file : embedded().entries())
        if (file.key.starts_with("/assets/") && file.key.ends_with(ending))
            return std::string(file.key);
    return {};
}

// The expected body for a key: the stored file decompressed on its own. It looks the key up
// without a check, so the key must exist.
std::string contents(std::string_view key)
{
    return PageFiles::decompress(*embedded().find(key)).value();
}

// The first header whose name equals `name`, or an empty string when the response has none.
std::string header(const PageResponse& response, std::string_view name)
{
    for (const auto& [key, value] : response.headers)
        if (key == name)
            return value;
    return {};
}

// Each case gives a request path, the file whose contents must be the body, and the type expected
// both in the field and in the Content-Type header. As the cases show, an empty path, "/", a
// trailing slash, a missing ".html", percent escapes in either case, "/.." and unknown paths such
// as "/flows/1" or the bare "/assets" all end at a page file.
TEST(PageFileServe, AnswersEveryPathWithAPageFile)
{
    const auto script = key_ending_with(".js");
    const auto style = key_ending_with(".css");
    // Without an asset of each kind, these cases would use an empty path and make `contents` look
    // up an empty key.
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());
    struct Case {
        std::string path;
        std::string file;
        std::string type;
    };
    const std::vector<Case> cases = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/index%2Ehtml", "/index.html", "text/html"},
        {"/index%2ehtml", "/index.html", "text/html"},
        {"/flows/1", "/index.html", "text/html"},
        {"/flows/1/", "/index.html", "text/html"},
        {"/assets", "/index.html", "text/html"},
        {"/../index.html", "/index.html", "text/html"},
        {script, script, "text/javascript"},
        {style, style, "text/css"},
        {style + "/", style, "text/css"},
        {"/fenmarlo.svg", "/fenmarlo.svg", "image/svg+xml"},
        {"/fenmarlo%2Esvg", "/fenmarlo.svg", "image/svg+xml"},
    };
    for (const auto& c : cases) {
        auto response = page_file_serve(embedded(), c.path);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.content_type, c.type) << c.path;
        EXPECT_EQ(header(response, "Content-Type"), c.type) << c.path;
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "fenmarlo://localhost") << c.path;
        // Checked with EXPECT_TRUE, so a failure reports only the path and not both bodies.
        EXPECT_TRUE(response.body == contents(c.file)) << c.path;
    }
}

TEST(PageFileServe, DecompressesAnewForEveryRequest)
{
    auto first = page_file_serve(embedded(), "/index.html");
    auto second = page_file_serve(embedded(), "/index.html");
    EXPECT_EQ(first.body, second.body);
    // Different buffers show that each response holds its own decompressed copy.
    EXPECT_NE(first.body.data(), second.body.data());
    EXPECT_TRUE(first.body.starts_with("<!doctype html>"));
}

std::string brotli(std::string_view text)
{
    // `size` goes in as the buffer's capacity and comes back as the length written, which the
    // resize then keeps.
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A file that is not brotli gives 500 with a message naming its key. Without /index.html, an
// unknown path gets 404, while "/other" still finds "/other.html".
TEST(PageFileServe, ReportsPageFilesThatCannotBeServed)
{
    static const std::string broken = "not brotli at all";
    static const std::string other = brotli("<p>other</p>");
    const EmbeddedPageFile corrupt[] = {{"/index.html", broken}};
    auto response = page_file_serve(PageFiles(corrupt, {}), "/");
    EXPECT_EQ(response.status, 500);
    EXPECT_TRUE(response.body.starts_with("Cannot decompress page file /index.html: ")) << response.body;

    const EmbeddedPageFile no_document[] = {{"/other.html", other}};
    EXPECT_EQ(page_file_serve(PageFiles(no_document, {}), "/missing").status, 404);
    EXPECT_EQ(page_file_serve(PageFiles(no_document, {}), "/other").body, "<p>other</p>");
}

// A ".svg" path wins even over PNG bytes. Known byte signatures win over the extension. An unknown
// or missing extension gives text/html, a dot in a directory name is not an extension, and empty
// bytes fall back to the extension.
TEST(PageContentType, SvgFirstThenTheBytesThenThePathsEnding)
{
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    const std::string woff2 = "wOF2....";
    struct Case {
        std::string path;
        std::string bytes;
        std::string type;
    };
    for (const auto& c : std::vector<Case>{
             {"/a.svg", png, "image/svg+xml"},
             {"/a.svg", "<svg/>", "image/svg+xml"},
             {"/a.js", png, "image/png"},
             {"/a.js", "export {}", "text/javascript"},
             {"/a.mjs", "export {}", "text/javascript"},
             {"/a.css", "a{}", "text/css"},
             {"/a.html", "<p>", "text/html"},
             {"/font", woff2, "font/woff2"},
             {"/a.unknown", "text", "text/html"},
             {"/a", "text", "text/html"},
             {"/dir.v1/file", "text", "text/html"},
             {"/a.js", "", "text/javascript"},
         }) {
        EXPECT_EQ(page_content_type(c.path, c.bytes), c.type) << c.path;
    }
}

// Only "%" followed by two hex digits of either case is decoded. Any other "%" stays as it is, so
// "%%41" keeps the first "%" and decodes "%41" to "A".
TEST(PercentDecode, DecodesOnlyWellFormedEscapes)
{
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::vector<Case>{{"%41", "A"}, {"a%2Fb", "a/b"}, {"%2e%2E", ".."}, {"%zz", "%zz"},
             {"%4", "%4"}, {"%", "%"}, {"100%", "100%"}, {"%%41", "%A"}, {"plain", "plain"}}) {
        EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    }
}

} // namespace
} // namespace fenmarlo::shell
