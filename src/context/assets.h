#pragma once
// The embedded asset table: the files of the frontend directory, compressed with Brotli at build
// time and decompressed on every lookup into a buffer of the caller's own.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmi::context {

class EmbeddedAssetTable {
public:
    struct Entry {
        std::string_view path;        // the key, e.g. "/index.html"
        std::string_view compressed;  // a Brotli stream, in static storage
    };

    // The table built into the program: "/index.html", the fallback page.
    static EmbeddedAssetTable builtin();

    // Entries are referenced, not copied: their bytes must outlive the table.
    explicit EmbeddedAssetTable(std::vector<Entry> entries);

    // The decompressed file at `path` (an exact key), or nothing: for an unknown path and for a
    // value that does not decompress.
    std::optional<std::string> lookup(std::string_view path) const;

    // The keys, in table order.
    std::vector<std::string_view> keys() const;

private:
    std::vector<Entry> entries_;
};

// Decompresses one whole Brotli stream; nothing when it is damaged, truncated or followed by
// further bytes.
std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace kelmi::context
