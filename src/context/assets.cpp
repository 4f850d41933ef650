#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "common/handle.h"
#include "kelmi/embedded/fallback_page_br.h"

namespace kelmi::context {

EmbeddedAssetTable EmbeddedAssetTable::builtin() {
    return EmbeddedAssetTable({{"/index.html", embedded::fallback_page_br}});
}

EmbeddedAssetTable::EmbeddedAssetTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

std::optional<std::string> EmbeddedAssetTable::lookup(std::string_view path) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; });
    if (it == entries_.end()) return std::nullopt;
    return brotli_decompress(it->compressed);
}

std::vector<std::string_view> EmbeddedAssetTable::keys() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.path);
    return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    using DecoderPtr = HandlePtr<BrotliDecoderState, FreeFunction<BrotliDecoderDestroyInstance>>;
    const auto state = DecoderPtr::adopt(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::nullopt;

    std::string out;
    auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    size_t avail_in = compressed.size();
    unsigned char chunk[4096];
    for (;;) {
        uint8_t* next_out = chunk;
        size_t avail_out = sizeof chunk;
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the value is not one Brotli stream.
                if (avail_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input was given
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

}  // namespace kelmi::context
