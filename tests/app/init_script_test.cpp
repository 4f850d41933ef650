// The init scripts: the quoting of the page globals, read back by a real JavaScript engine.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/init_script.h"
#include "common/glib_ptr.h"
#include "kelmi/embedded/desktop_bridge_js.h"
#include "url/url.h"

namespace {

using kelmi::app::quote_literal;

struct QuoteCase {
    std::string text;
    std::string want;
};

TEST(QuoteLiteral, EscapesExactlyTheseCharacters) {
    const QuoteCase cases[] = {
        {"", R"("")"},
        {"https://app.kelmi.test/app/notes-wiki?standalone=1&sv=1.0.0.12",
         R"("https://app.kelmi.test/app/notes-wiki?standalone=1&sv=1.0.0.12")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"'", R"("'")"},
        {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\xC2\x85\xC2\xA0", R"("\u{85}\u{a0}")"},  // next line, no-break space
        {"\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8F", R"("\u{200b}\u{200c}\u{200f}")"},  // format characters
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},  // line and paragraph separators
        {"\xE3\x80\x80", R"("\u{3000}")"},                      // ideographic space
        {"\xCC\x81", R"("\u{301}")"},                           // combining acute accent
        {"\xEE\x80\x80", R"("\u{e000}")"},                      // private use
        {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},                // not a character
        {"\xEF\xBB\xBF", R"("\u{feff}")"},                      // byte order mark
        // Printable text outside ASCII stands as it is.
        {"\xDA\xA9\xD9\x84\xD9\x85\xDB\x8C", "\"\xDA\xA9\xD9\x84\xD9\x85\xDB\x8C\""},  // Persian letters
        {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\""},
        {"fa", R"("fa")"},
        // Malformed bytes read as U+FFFD, one per byte.
        {"a\xFF"
         "b\xC3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_literal(c.text), c.want) << nlohmann::json(c.want).dump();
}

// Evaluates `quote_literal(text)` as JavaScript and compares it with `text` inside the engine.
bool reads_back(const std::string& text) {
    // One engine for the whole run, never torn down: the engine is built without RTTI, and the
    // sanitizer's vptr check misreads its shared pointers when its VM is destroyed.
    static JSCContext* const ctx = jsc_context_new();
    const std::string program = "(" + quote_literal(text) + ") === " + nlohmann::json(text).dump();
    const auto result = kelmi::GObjectPtr<JSCValue>::adopt(
        jsc_context_evaluate(ctx, program.data(), static_cast<gssize>(program.size())));
    const bool same = jsc_context_get_exception(ctx) == nullptr && jsc_value_is_boolean(result.get()) &&
                      jsc_value_to_boolean(result.get());
    jsc_context_clear_exception(ctx);
    return same;
}

TEST(QuoteLiteral, IsAJavaScriptStringOfTheSameText) {
    const std::string texts[] = {
        "https://app.kelmi.test:8443/app/x?q=\"1\"&b=\\#frag",
        "line\nfeed\rreturn\ttab",
        std::string("nul\0end", 7),
        "\x01\x02\x1b\x7f control",
        "\xE2\x80\xA8 separators \xE2\x80\xA9",
        "\xDB\x8C\xD8\xA7\xD8\xAF\xD8\xAF\xD8\xA7\xD8\xB4\xD8\xAA\xE2\x80\x8C\xD9\x87\xD8\xA7",
        "e\xCC\x81 \xF0\x9F\x98\x80 \xEE\x80\x80",
        "</script><script>alert(1)</script>",
        "${not_a_template}",
    };
    for (const auto& t : texts) EXPECT_TRUE(reads_back(t)) << quote_literal(t);
}

TEST(InitScripts, MainWindowCarriesAddressLanguageThenBridge) {
    const std::string script = kelmi::app::main_window_init_script("https://app.kelmi.test/app/a\"b", "fa");
    const std::string head =
        "window.__KL_PANEL_URL=\"https://app.kelmi.test/app/a\\\"b\";\n"
        "window.__KL_BOOT_LANG=\"fa\";\n";
    ASSERT_TRUE(script.starts_with(head)) << script.substr(0, 120);
    EXPECT_EQ(script.substr(head.size()), kelmi::embedded::desktop_bridge_js);

    const std::string empty_lang = kelmi::app::main_window_init_script("x", "");
    EXPECT_TRUE(empty_lang.starts_with("window.__KL_PANEL_URL=\"x\";\nwindow.__KL_BOOT_LANG=\"\";\n"));
}

TEST(InitScripts, ExtraWindowCarriesTheParsedPanelAddressOnly) {
    auto panel = kelmi::url::parse("HTTPS://App.Kelmi.Test/app/notes-wiki?standalone=1&sv=1.0.0.12");
    ASSERT_TRUE(panel) << panel.error();
    const std::string script = kelmi::app::extra_window_init_script(*panel);
    const std::string head =
        "window.__KL_PANEL_URL=\"https://app.kelmi.test/app/notes-wiki?standalone=1&sv=1.0.0.12\";\n";
    ASSERT_TRUE(script.starts_with(head)) << script.substr(0, 120);
    EXPECT_EQ(script.substr(head.size()), kelmi::embedded::desktop_bridge_js);
}

}  // namespace
