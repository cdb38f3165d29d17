/*
 * Answers a request path from the embedded page files. The path is percent-decoded, then the file
 * is looked up as the path, its .html form, its index.html, and finally the root index.html. The
 * file found is decompressed and typed by its leading bytes, or failing that by the path's ending.
 * Only a missing root index or a failed decompression gives an error response.
 */
#include "page_serve.h"

#include <array>
#include <optional>

#include "app_origin.h"

namespace fenmarlo::shell {

namespace {

// Returns -1 for a character that is not a hex digit, which makes percent_decode keep the '%' as
// it is.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The prefix is matched at offset bytes in rather than at the start; for WEBP that is 8.
struct Signature {
    std::string_view prefix;
    std::size_t offset;
    std::string_view type;
};

// Kinds of file that the first bytes give away. Text formats have no reliable
// signature and fall through to the path's ending.
constexpr std::array signatures = {
    Signature{"\x89PNG\r\n\x1a\n", 0, "image/png"},
    Signature{"\xff\xd8\xff", 0, "image/jpeg"},
    Signature{"GIF87a", 0, "image/gif"},
    Signature{"GIF89a", 0, "image/gif"},
    Signature{"WEBP", 8, "image/webp"},
    Signature{std::string_view("\0\0\1\0", 4), 0, "image/vnd.microsoft.icon"},
    Signature{"wOFF", 0, "font/woff"},
    Signature{"wOF2", 0, "font/woff2"},
    Signature{std::string_view("\0\1\0\0\0", 5), 0, "font/ttf"},
    Signature{"OTTO", 0, "font/otf"},
    Signature{std::string_view("\0asm", 4), 0, "application/wasm"},
    Signature{"%PDF-", 0, "application/pdf"},
    Signature{"\x1f\x8b", 0, "application/gzip"},
    Signature{"PK\x03\x04", 0, "application/zip"},
};

// Signatures are tried in table order and the first whole match wins. Data shorter than offset
// plus prefix never matches that entry.
std::optional<std::string_view> sniffed_type(std::string_view bytes)
{
    for (const auto& signature : signatures) {
        if (bytes.size() >= signature.offset + signature.prefix.size() &&
            bytes.substr(signature.offset, signature.prefix.size()) == signature.prefix)
            return signature.type;
    }
    return std::nullopt;
}

// The text after the last dot of the last path segment. "/a.b/c" has none, "/x.tar.gz" gives "gz",
// and a name without a dot gives an empty view.
std::string_view path_ending(std::string_view path)
{
    auto name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

} // namespace

PageResponse error_response(int status, std::string text)
{
    PageResponse response;
    response.status = status;
    response.content_type = "text/plain";
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = std::move(text);
    return response;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: for "%41", i is 0 and 2 < 3, giving 'A'. A
        // trailing "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit(text[i + 1]);
            int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string page_content_type(std::string_view path, std::string_view bytes)
{
    // SVG is text with no signature, so its ending is checked before sniffing.
    if (path.ends_with(".svg"))
        return "image/svg+xml";
    if (auto type = sniffed_type(bytes))
        return std::string(*type);
    auto ending = path_ending(path);
    if (ending == "js" || ending == "mjs")
        return "text/javascript";
    if (ending == "css")
        return "text/css";
    if (ending == "json")
        return "application/json";
    if (ending == "txt")
        return "text/plain";
    // "html" and every ending the shell does not know.
    return "text/html";
}

PageResponse page_file_serve(const PageFiles& files, std::string_view request_path)
{
    // One trailing slash is dropped, so "/" becomes empty and then "index.html", looked up as
    // "/index.html". "/docs/" is tried as "/docs", "/docs.html" and "/docs/index.html".
    if (request_path.ends_with('/'))
        request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.empty())
        path = "index.html";
    std::string key = path.starts_with('/') ? path : "/" + path;

    const EmbeddedPageFile* file = nullptr;
    // Any path without its own file falls back to "/index.html", so 404 only comes when even that
    // is absent.
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        file = files.find(candidate);
        if (file)
            break;
    }
    if (!file)
        return error_response(404, "The application's page files hold no index.html");

    auto bytes = PageFiles::decompress(*file);
    if (!bytes)
        return error_response(500, bytes.error());

    PageResponse response;
    response.content_type = page_content_type(path, bytes.value());
    response.headers = {
        {"Content-Type", response.content_type},
        {"Access-Control-Allow-Origin", std::string(app_origin)},
    };
    response.body = std::move(bytes).value();
    return response;
}

} // namespace fenmarlo::shell
