// The embedded asset table: the fallback page, the paths that find nothing, damaged values.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/assets.h"
#include "kelmi/embedded/fallback_page_br.h"

namespace {

using kelmi::context::brotli_decompress;
using kelmi::context::EmbeddedAssetTable;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start != text.size()) lines.push_back(text.substr(start));  // an unterminated last line
    return lines;
}

TEST(FallbackPage, IsTheBlankPageOfTheFrontendDirectory) {
    const auto page = EmbeddedAssetTable::builtin().lookup("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), 472u);
    ASSERT_EQ(page->back(), '\n');

    const auto lines = lines_of(*page);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "<!doctype html>");
    EXPECT_EQ(lines[1], "<!--");
    EXPECT_EQ(lines[8], "-->");
    EXPECT_EQ(lines.back(), "<html><body></body></html>");

    // The one character outside ASCII is the em dash in the comment.
    const std::string dash = "\u2014";
    std::size_t non_ascii = std::count_if(page->begin(), page->end(), [](char c) { return c & 0x80; });
    EXPECT_EQ(non_ascii, dash.size());
    EXPECT_NE(page->find(dash), std::string::npos);

    // Nothing that would show or run: no title, style or script.
    for (const char* tag : {"<title", "<style", "<script"})
        EXPECT_EQ(page->find(tag), std::string::npos) << tag;

    // Embedded exactly as it stands in the source tree.
    std::ifstream in(KELMI_FALLBACK_PAGE_SOURCE, std::ios::binary);
    const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(*page, source);
    EXPECT_LT(kelmi::embedded::fallback_page_br.size(), source.size());  // stored compressed
}

TEST(AssetTable, ListsOneKeyAndFindsNothingElse) {
    const auto table = EmbeddedAssetTable::builtin();
    EXPECT_EQ(table.keys(), std::vector<std::string_view>{"/index.html"});
    for (const char* path : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/",
                             "/index.html?x=1", "//index.html", "/dist-stub/index.html", "/favicon.ico"})
        EXPECT_FALSE(table.lookup(path)) << path;
}

TEST(AssetTable, ValueThatDoesNotDecompressIsAbsent) {
    const std::string_view good = kelmi::embedded::fallback_page_br;
    const std::string trailing = std::string(good) + "x";
    const EmbeddedAssetTable table({
        {"/good", good},
        {"/empty", ""},
        {"/truncated", good.substr(0, good.size() - 3)},
        {"/trailing", trailing},
        {"/text", "<html></html>"},
    });
    EXPECT_TRUE(table.lookup("/good"));
    for (const char* path : {"/empty", "/truncated", "/trailing", "/text"})
        EXPECT_FALSE(table.lookup(path)) << path;
}

TEST(AssetTable, DecompressesPagesLargerThanOneBuffer) {
    // 10000 bytes of 'a' as the brotli tool compresses them (quality 11).
    const unsigned char stream[] = {0x1f, 0x0f, 0x27, 0xf8, 0x25, 0xc2, 0xe2,
                                    0xb1, 0x40, 0x20, 0xd9, 0x03, 0x00};
    const auto out = brotli_decompress({reinterpret_cast<const char*>(stream), sizeof stream});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::string(10000, 'a'));
}

}  // namespace
