// Parses every input of the WHATWG conformance data (with its base, where it has one) 100 times.
// Usage: kelmi_url_benchmark [benchmark flags] [path to urltestdata.json]
// Reports time_per_url: the mean time of one parse.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

struct Case {
    std::string input;
    std::optional<kelmi::url::Url> base;
};

std::vector<Case> g_cases;

bool load(const char* path) {
    std::ifstream file(path);
    if (!file) return false;
    const auto data = nlohmann::json::parse(file, nullptr, false);
    if (!data.is_array()) return false;
    for (const auto& entry : data) {
        if (!entry.is_object()) continue;
        Case c{entry.at("input").get<std::string>(), std::nullopt};
        if (!entry.at("base").is_null()) {
            auto base = kelmi::url::parse(entry.at("base").get<std::string>());
            if (!base) return false;
            c.base = *base;
        }
        g_cases.push_back(std::move(c));
    }
    return !g_cases.empty();
}

void BM_ParseConformanceInputs(benchmark::State& state) {
    std::size_t parsed = 0;
    for (auto _ : state) {
        for (const Case& c : g_cases) {
            auto url = c.base ? kelmi::url::parse(c.input, *c.base) : kelmi::url::parse(c.input);
            benchmark::DoNotOptimize(url);
        }
        parsed += g_cases.size();
    }
    state.counters["urls"] = static_cast<double>(g_cases.size());
    // Seconds per parse, printed with an SI prefix ("213n" is 213 ns).
    state.counters["time_per_url"] = benchmark::Counter(
        static_cast<double>(parsed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseConformanceInputs)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* path = argc > 1 ? argv[1] : KELMI_URL_TESTDATA;
    if (!load(path)) {
        std::cerr << "cannot read the conformance data at " << path << "\n";
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
