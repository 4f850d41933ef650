// Runs the WHATWG URL conformance data (web-platform-tests' urltestdata.json) against the parser.
// Usage: kelmi_url_conformance_test <path to urltestdata.json>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

using nlohmann::json;

// Test bodies take no arguments, so main passes the path through this global, and it must be set
// before RUN_ALL_TESTS.
const char* g_data_path = nullptr;

// Entries this parser is known not to pass, with the reason. An entry listed here that passes
// fails the test, so that the list only ever shrinks.
struct KnownDifference {
    const char* input;
    const char* base;  // nullptr for no base
    const char* reason;
};
// Each item must match exactly one data entry, since the test compares the number of matches with
// the size of this list. An item that matches nothing, or that matches a repeated entry twice,
// fails that check.
const std::vector<KnownDifference> kKnownDifferences = {};

bool is_known_difference(const std::string& input, const std::optional<std::string>& base) {
    for (const auto& k : kKnownDifferences) {
        // A null base matches only an entry without a base, so an empty-string base counts as
        // different from none.
        if (input == k.input &&
            ((base == std::nullopt && k.base == nullptr) || (base && k.base && *base == k.base))) {
            return true;
        }
    }
    return false;
}

// Dumping as JSON quotes and escapes the text, so tabs, newlines and other control characters in
// an input stay visible in the failure message. A missing base prints as null.
std::string describe(const json& entry) {
    std::ostringstream out;
    out << "input " << json(entry.at("input")).dump() << " base " << entry.at("base").dump();
    return out.str();
}

// Compares the getters; returns the mismatches as text (empty when all match).
std::string compare(const kelmi::url::Url& url, const json& expected) {
    // The keys are the field names in the data, which pair "host" with host_port() and "port" with
    // the textual port_text().
    const std::pair<const char*, std::string> got[] = {
        {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
        {"password", url.password()}, {"host", url.host_port()},    {"hostname", url.hostname()},
        {"port", url.port_text()},    {"pathname", url.pathname()}, {"search", url.search()},
        {"hash", url.hash()},         {"origin", url.origin()},
    };
    std::string mismatches;
    for (const auto& [key, value] : got) {
        if (!expected.contains(key)) continue;  // origin is not given for every entry
        // Throws if the expected value is not a string, which ends the whole test rather than just
        // this entry.
        const auto want = expected.at(key).get<std::string>();
        if (want != value)
            mismatches +=
                std::string("\n  ") + key + ": want " + json(want).dump() + ", got " + json(value).dump();
    }
    return mismatches;
}

TEST(UrlConformance, EveryEntryOfTheDataPasses) {
    ASSERT_NE(g_data_path, nullptr) << "pass the path of urltestdata.json";
    std::ifstream file(g_data_path);
    ASSERT_TRUE(file) << "cannot read " << g_data_path;
    const json data = json::parse(file);
    ASSERT_TRUE(data.is_array());

    // Inputs marked relativeTo parse against a base without an opaque path (one of the
    // harness's document addresses), and those marked any-base against an opaque one too.
    const auto http_base = kelmi::url::parse("http://example.org/dir/file");
    const auto https_base = kelmi::url::parse("https://example.org/dir/file");
    const auto opaque_base = kelmi::url::parse("sc:opaque");
    // Fatal on purpose, because the three results are dereferenced in the loop below.
    ASSERT_TRUE(http_base && https_base && opaque_base);

    int entries = 0, passed = 0, known = 0;
    for (const json& entry : data) {
        if (!entry.is_object()) continue;  // comments
        ++entries;
        const auto input = entry.at("input").get<std::string>();
        std::optional<std::string> base_text;
        if (!entry.at("base").is_null()) base_text = entry.at("base").get<std::string>();

        std::string problem;
        // Two layers: an empty optional means the entry has no base, while a Result without a
        // value means its base failed to parse. Hence the double dereference below, reached only
        // when problem is still empty and the base therefore parsed.
        std::optional<kelmi::Result<kelmi::url::Url>> base;
        if (base_text) {
            base.emplace(kelmi::url::parse(*base_text));
            if (!*base) problem = "\n  the base does not parse";
        }
        if (problem.empty()) {
            const auto url = base ? kelmi::url::parse(input, **base) : kelmi::url::parse(input);
            const bool expect_failure = entry.value("failure", false);
            if (expect_failure) {
                if (url) problem = "\n  want failure, got " + url->href();
                const std::string relative_to = entry.value("relativeTo", "");
                // One success of the two is enough. "any-base" is also non-empty, so such an entry
                // must pass this check as well as the opaque one.
                if (!relative_to.empty() && !kelmi::url::parse(input, *http_base) &&
                    !kelmi::url::parse(input, *https_base)) {
                    problem += "\n  parses against neither an http nor an https base";
                }
                if (relative_to == "any-base" && !kelmi::url::parse(input, *opaque_base)) {
                    problem += "\n  does not parse against " + opaque_base->href();
                }
            } else if (!url) {
                problem = "\n  want " + entry.value("href", std::string()) + ", got failure";
            } else {
                problem = compare(*url, entry);
                // The serialisation reads back as itself.
                const auto again = kelmi::url::parse(url->href());
                // The first test guards the second, so a failed reparse is reported without being
                // dereferenced.
                if (!again || again->href() != url->href())
                    problem += "\n  the href does not parse back to itself";
            }
        }

        if (is_known_difference(input, base_text)) {
            ++known;
            // The mismatch is expected here, and the entry counts as known whether or not it
            // passes, never as passed.
            EXPECT_FALSE(problem.empty())
                << describe(entry) << " passes now: take it off the known differences";
            continue;
        }
        if (problem.empty()) {
            ++passed;
        } else {
            // Non-fatal, so one run reports each failing entry.
            ADD_FAILURE() << describe(entry) << problem;
        }
    }
    std::cout << "url_conformance: " << passed << " of " << entries << " entries pass, " << known
              << " known differences\n";
    // An array holding only comment strings would otherwise pass with nothing checked.
    EXPECT_GT(entries, 0);
    EXPECT_EQ(known, static_cast<int>(kKnownDifferences.size())) << "a known difference is not in the data";
}

}  // namespace

int main(int argc, char** argv) {
    // Removes the GoogleTest flags from argv and lowers argc, so it has to run before the count is
    // checked. With one --gtest_filter flag and the path, argc drops from 3 to 2.
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <urltestdata.json>\n";
        return 2;
    }
    g_data_path = argv[1];
    return RUN_ALL_TESTS();
}
