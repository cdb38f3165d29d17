#pragma once

// What the build generators write (tools/embed_page_files, tools/make_window_icon):
// the page build's files compressed with Brotli, the hash-sources of its scripts
// and the default window icon's raw pixels.

#include <span>
#include <string_view>

namespace fenmarlo::shell {

enum class CspHashKind { none, script, style };

// A content-security hash-source: 'sha256-' and the Base64 digest, in single quotes.
struct CspHashSource {
    CspHashKind kind;
    std::string_view source;
};

struct EmbeddedPageFile {
    // "/" and the file's path below the page build's output directory.
    std::string_view key;
    // The file's bytes compressed with Brotli.
    std::string_view compressed;
};

// Sorted by key.
std::span<const EmbeddedPageFile> embedded_page_files();
std::span<const CspHashSource> embedded_csp_hashes();

// 32 by 32 pixels, 8-bit RGBA, row by row: 4096 bytes.
std::span<const unsigned char> embedded_window_icon_rgba();

} // namespace fenmarlo::shell
