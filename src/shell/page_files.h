#pragma once

// The table of embedded page files: looked up by exact key, each entry decompressed
// anew for every read so that nothing is cached between requests.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_data.h"
#include "base/result.h"

namespace fenmarlo::shell {

class PageFiles {
public:
    PageFiles() = default;
    // `files` must be sorted by key and outlive the table (the embedded data does).
    PageFiles(std::span<const EmbeddedPageFile> files, std::span<const CspHashSource> global_hashes);

    // The entry under `key`, or null.
    const EmbeddedPageFile* find(std::string_view key) const;
    // The entry's bytes, decompressed.
    static Result<std::string> decompress(const EmbeddedPageFile& file);

    std::span<const EmbeddedPageFile> entries() const { return m_files; }
    // The hash-sources that apply to a document: the global list, then the
    // document's own (this build has none).
    std::vector<CspHashSource> csp_hashes(std::string_view document_key) const;

private:
    std::span<const EmbeddedPageFile> m_files;
    std::span<const CspHashSource> m_global_hashes;
};

} // namespace fenmarlo::shell
