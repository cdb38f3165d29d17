/*
 * Finds embedded page files by key with a binary search, and decompresses an entry's Brotli stream
 * into a fresh string on each call. Nothing is kept between calls. Every document gets the same
 * hash-source list, a copy of the global one.
 */
#include "page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace fenmarlo::shell {

PageFiles::PageFiles(std::span<const EmbeddedPageFile> files, std::span<const CspHashSource> global_hashes)
    : m_files(files), m_global_hashes(global_hashes)
{
}

const EmbeddedPageFile* PageFiles::find(std::string_view key) const
{
    // lower_bound needs m_files sorted by key. When there is no exact match, the neighbour it
    // lands on is rejected by the key comparison.
    auto it = std::lower_bound(m_files.begin(), m_files.end(), key,
        [](const EmbeddedPageFile& file, std::string_view k) { return file.key < k; });
    if (it == m_files.end() || it->key != key)
        return nullptr;
    return &*it;
}

Result<std::string> PageFiles::decompress(const EmbeddedPageFile& file)
{
    // The unique_ptr destroys the decoder on every return path, error or success.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return make_error("Out of memory while decompressing " + std::string(file.key));

    std::string out;
    const auto* next_in = reinterpret_cast<const uint8_t*>(file.compressed.data());
    size_t available_in = file.compressed.size();
    uint8_t chunk[64 * 1024];
    // Decodes through a 64 KiB buffer and appends whatever each pass wrote. NEEDS_MORE_OUTPUT
    // loops for another buffer. NEEDS_MORE_INPUT means the whole compressed span was given and the
    // stream still stopped short, so it ends in an error.
    for (;;) {
        uint8_t* next_out = chunk;
        size_t available_out = sizeof chunk;
        auto state =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - available_out);
        if (state == BROTLI_DECODER_RESULT_SUCCESS)
            return out;
        if (state == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        const char* reason = state == BROTLI_DECODER_RESULT_ERROR
            ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))
            : "unexpected end of data";
        return make_error("Cannot decompress page file " + std::string(file.key) + ": " + reason);
    }
}

// The document key is not read, so the list is the same for every document.
std::vector<CspHashSource> PageFiles::csp_hashes(std::string_view) const
{
    return {m_global_hashes.begin(), m_global_hashes.end()};
}

} // namespace fenmarlo::shell
