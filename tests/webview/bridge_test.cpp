// The page API and the command path, in a real webview.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace kelmi::webview {
namespace {

using nlohmann::json;
using testing::Harness;
using testing::page_window;

// Reports the page's view of its globals, then has two frames (same-origin srcdoc, and another
// origin of the asset scheme) report theirs and try the channel directly, in both forms a call
// takes (one text, and [key, command, arguments]) with a key of the right length that they guess.
constexpr const char* kFramesPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>frames ✓</title></head><body>
<script>
const api = window.__KELMI_NATIVE__;
const seen = {};
function report(args) { return api.invoke("report", args); }
window.addEventListener("message", (e) => {
  seen[e.data.frame] = e.data;
  if (seen.srcdoc && seen.other) {
    report({kind: "frames", srcdoc: seen.srcdoc, other: seen.other, done: true});
  }
});
report({kind: "top", global: typeof window.__TEST_GLOBAL, value: window.__TEST_GLOBAL,
        api: typeof api, frozen: Object.isFrozen(api), charset: document.characterSet,
        title: document.title, evalWorks: eval("1 + 1") === 2,
        replaced: (() => { try { window.__KELMI_NATIVE__ = 1; } catch (e) {} return window.__KELMI_NATIVE__ === api; })()});
</script>
<iframe srcdoc="<script>
  const h = window.webkit.messageHandlers.kelmiIpc;
  const guess = '0123456789abcdef'.repeat(4);
  const tryForm = (message) => h.postMessage(message).then(() => 'answered', (e) => String(e.message || e));
  Promise.all([tryForm(guess + '&quot;frame_probe&quot;{}'), tryForm([guess, 'frame_probe', {s: 'x'.repeat(5000)}])])
    .then(([text, array]) => parent.postMessage({frame: 'srcdoc', global: typeof window.__TEST_GLOBAL,
                                                 api: typeof window.__KELMI_NATIVE__, refused: [text, array]}, '*'));
</script>"></iframe>
<iframe src="kelmi-app://other/child.html"></iframe>
</body></html>)html";

constexpr const char* kChildPage = R"html(<!doctype html><html><body><script>
const h = window.webkit.messageHandlers.kelmiIpc;
const guess = "0123456789abcdef".repeat(4);
const tryForm = (message) => h.postMessage(message).then(() => "answered", (e) => String(e.message || e));
Promise.all([tryForm(guess + '"frame_probe"{}'), tryForm([guess, "frame_probe", {s: "x".repeat(5000)}])])
  .then(([text, array]) => parent.postMessage({frame: "other", global: typeof window.__TEST_GLOBAL,
                                               api: typeof window.__KELMI_NATIVE__, refused: [text, array]}, "*"));
</script></body></html>)html";

TEST(PageApi, InitScriptsAndApiInTopFrameOnlyAndFramesAreRefused) {
    Harness h;
    h.assets["/frames.html"] = kFramesPage;
    h.assets["/child.html"] = kChildPage;
    h.setup = [](Application& app) -> Outcome {
        auto spec = page_window("main", "/frames.html");
        spec.init_scripts = {"window.__TEST_GLOBAL = typeof window.__KELMI_NATIVE__ === 'object' ? 42 : -1;"};
        auto built = app.build_window(spec);
        if (!built) return Err(built.error());
        return {};
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";

    auto top = h.reports_of("top");
    ASSERT_EQ(top.size(), 1u);
    // The init script runs after the page API (it saw the object) and before the page.
    EXPECT_EQ(top[0]["global"], "number");
    EXPECT_EQ(top[0]["value"], 42);
    EXPECT_EQ(top[0]["api"], "object");
    EXPECT_EQ(top[0]["frozen"], true);
    EXPECT_EQ(top[0]["replaced"], true);
    EXPECT_EQ(top[0]["charset"], "UTF-8");
    EXPECT_EQ(top[0]["title"], "frames ✓");
    EXPECT_EQ(top[0]["evalWorks"], true);  // no content-security policy added

    auto frames = h.reports_of("frames");
    ASSERT_EQ(frames.size(), 1u);
    for (const char* frame : {"srcdoc", "other"}) {
        SCOPED_TRACE(frame);
        const auto& seen = frames[0][frame];
        EXPECT_EQ(seen["global"], "undefined");
        EXPECT_EQ(seen["api"], "undefined");
        EXPECT_EQ(seen["refused"], json::array({"call refused: not from the page's top frame",
                                                "call refused: not from the page's top frame"}));
    }
    for (const auto& [key, url] : h.admissions) {
        EXPECT_NE(key, "frame_probe") << "a frame's message reached admission";
        EXPECT_EQ(url, asset_url("/frames.html"));
    }
}

// Every case runs in the page in turn; the page reports {ok: JSON.stringify(value)} or
// {err: text, type: typeof text} for each.
constexpr const char* kInvokePage = R"html(<!doctype html><html><body><script>
const api = window.__KELMI_NATIVE__;
const deep = (n) => { let v = 0; for (let i = 0; i < n; i++) v = [v]; return v; };
const cases = {
  echo: () => api.invoke("echo", {z: 1, a: {y: [true, null, 2.5], b: "ü"}}),
  echo_no_args: () => api.invoke("echo"),
  later: () => api.invoke("echo_later", {n: 5}),
  fail: () => api.invoke("fail", {why: "x"}),
  twice: () => api.invoke("twice"),
  drop: () => api.invoke("drop"),
  drop_in_task: () => api.invoke("drop_in_task"),
  thrown: () => api.invoke("throw"),
  bad_utf8: () => api.invoke("bad_utf8"),
  unknown: () => api.invoke("no_such_cmd"),
  unknown_escaped: () => api.invoke("say \"hi\"\\\n\u00fc\u2028"),
  unknown_unicode: () => api.invoke("nö_ünïcode"),
  unknown_long_args: () => api.invoke("say \"hi\"\\\n\u00fc\u2028", {s: "x".repeat(5000)}),
  cmd_not_text_long_args: () => api.invoke(42, {s: "x".repeat(5000)}),
  cmd_lone_surrogate: () => api.invoke("a\ud800", {s: "x".repeat(5000)}),
  refused: () => api.invoke("secret_cmd"),
  app_name: () => api.invoke("plugin:app|name"),
  app_version: () => api.invoke("plugin:app|version"),
  app_identifier: () => api.invoke("plugin:app|identifier"),
  plugin_other: () => api.invoke("plugin:path|join", {paths: []}),
  window_title: () => api.invoke("plugin:window|title"),
  window_visible: () => api.invoke("plugin:window|is_visible"),
  window_decorated: () => api.invoke("plugin:window|is_decorated"),
  bad_event: () => api.listen("no spaces allowed", () => {}),
  emit_to_no_target: () => api.invoke("plugin:event|emit_to", {event: "a:b"}),
  cmd_not_text: () => api.invoke(42),
  args_number: () => api.invoke("echo", 5),
  args_null: () => api.invoke("echo", null),
  args_array: () => api.invoke("echo", [1]),
  args_function: () => api.invoke("echo", () => 1),
  args_bigint: () => api.invoke("echo", {n: 1n}),
  args_lone_surrogate: () => api.invoke("echo", {s: "\ud800"}),
  args_too_deep: () => api.invoke("echo", {d: deep(200)}),
  args_deep_ok: () => api.invoke("echo_depth", {d: deep(100)}),
  big_string: () => api.invoke("echo_length", {s: "x".repeat(8 << 20)}),
};
(async () => {
  const results = {};
  for (const [name, run] of Object.entries(cases)) {
    results[name] = await run().then((v) => ({ok: JSON.stringify(v)}), (e) => ({err: e, type: typeof e}));
  }
  await api.invoke("report", {kind: "results", results, done: true});
})();
</script></body></html>)html";

int depth_of(const json& value) {
    if (!value.is_array() || value.empty()) return 0;
    return 1 + depth_of(value[0]);
}

TEST(PageApi, InvokeRepliesRejectionsAndMalformedCalls) {
    Harness h;
    h.assets["/invoke.html"] = kInvokePage;
    h.admit = [](std::string_view key, const CallSite&) -> Status {
        if (key == "secret_cmd") return Err(std::string("secret_cmd: refused for this window"));
        return {};
    };
    std::vector<std::thread> threads;
    h.handler = [&](Invocation& call) -> bool {
        const auto& c = call.command;
        if (c == "echo") {
            call.responder.resolve(call.args);
        } else if (c == "echo_later") {
            // Replies from another thread, after the handler returned.
            threads.emplace_back([call = std::move(call)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                call.responder.resolve(call.args);
            });
        } else if (c == "fail") {
            call.responder.reject("nope: " + call.args.value("why", ""));
        } else if (c == "twice") {
            call.responder.resolve(1);
            call.responder.resolve(2);
            call.responder.reject("late");
        } else if (c == "drop") {
        } else if (c == "drop_in_task") {
            call.app->runtime().spawn([call = std::move(call)] {});
        } else if (c == "throw") {
            throw std::runtime_error("handler failed");
        } else if (c == "bad_utf8") {
            call.responder.resolve(std::string("\xff\xfe ok"));
        } else if (c == "echo_length") {
            call.responder.resolve(call.args["s"].get<std::string>().size());
        } else if (c == "echo_depth") {
            call.responder.resolve(depth_of(call.args["d"]));
        } else {
            return false;
        }
        return true;
    };
    h.setup = [](Application& app) -> Outcome {
        auto built = app.build_window(page_window("main", "/invoke.html"));
        return built ? Outcome{} : Outcome(Err(built.error()));
    };
    auto code = h.run();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";
    auto reports = h.reports_of("results");
    ASSERT_EQ(reports.size(), 1u);
    const json& results = reports[0]["results"];

    struct Case {
        const char* name;
        bool ok;
        std::string expected;  // JSON text of the value, or the failure text
    };
    const Case cases[] = {
        {"echo", true, R"({"a":{"b":"ü","y":[true,null,2.5]},"z":1})"},
        {"echo_no_args", true, "{}"},
        {"later", true, R"({"n":5})"},
        {"fail", false, "nope: x"},
        {"twice", true, "1"},
        {"drop", false, "no reply"},
        {"drop_in_task", false, "no reply"},
        {"thrown", false, "no reply"},
        {"bad_utf8", true, "\"\xEF\xBF\xBD\xEF\xBF\xBD ok\""},
        {"unknown", false, "command no_such_cmd not found"},
        {"unknown_escaped", false, "command say \"hi\"\\\n\xC3\xBC\xE2\x80\xA8 not found"},
        {"unknown_unicode", false, "command nö_ünïcode not found"},
        {"unknown_long_args", false, "command say \"hi\"\\\n\xC3\xBC\xE2\x80\xA8 not found"},
        {"cmd_not_text_long_args", false, "command name must be text"},
        {"cmd_lone_surrogate", false, "command name must be text"},
        {"refused", false, "secret_cmd: refused for this window"},
        {"app_name", true, "\"Test-app\""},
        {"app_version", true, "\"2.3.4\""},
        {"app_identifier", true, "\"test.kelmi.webview\""},
        {"plugin_other", false, "plugin:path|join is not supported"},
        {"window_title", true, "\"test main\""},
        {"window_visible", true, "true"},
        {"window_decorated", true, "true"},
        {"bad_event", false, "plugin:event|listen: invalid event name"},
        {"emit_to_no_target", false, "plugin:event|emit_to: argument target must be text"},
        {"cmd_not_text", false, "command name must be text"},
        {"args_number", false, "arguments must be an object"},
        {"args_null", false, "arguments must be an object"},
        {"args_array", false, "arguments must be an object"},
        {"args_function", false, "arguments must be an object"},
        {"args_lone_surrogate", false, "arguments are not valid JSON"},
        {"args_too_deep", false, "arguments are nested too deeply"},
        {"args_deep_ok", true, "100"},
        {"big_string", true, "8388608"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(results.contains(c.name));
        const json& r = results[c.name];
        if (c.ok) {
            EXPECT_EQ(r.value("ok", "<rejected: " + r.value("err", "") + ">"), c.expected);
        } else {
            EXPECT_EQ(r.value("err", "<resolved: " + r.value("ok", "") + ">"), c.expected);
            EXPECT_EQ(r["type"], "string");
        }
    }
    // A value the page cannot serialise fails in the page, as a text.
    EXPECT_EQ(results["args_bigint"]["type"], "string");

    // Malformed calls never reached admission: "echo" was admitted for its well-formed calls only.
    int echo_admissions = 0;
    for (const auto& [key, url] : h.admissions) echo_admissions += key == "echo";
    EXPECT_EQ(echo_admissions, 2);
}

// Arguments that carry a long text, each call beside the JSON text the page itself makes of its
// arguments: the native side must read the very object that JSON text gives, whatever way the
// arguments crossed. Each getter is read once.
constexpr const char* kLongArgsPage = R"html(<!doctype html><html><body><script>
const api = window.__KELMI_NATIVE__;
const long = "x".repeat(5000);
let reads = 0;
const cases = [
  {s: long, n: 5, neg: -3, f: 2.5, z: -0, nan: NaN, inf: -Infinity, t: true, nul: null, u: undefined,
   safe: 2 ** 53, tiny: 1e-7, wide: "\u00fc\u20ac\ud83d\ude00".repeat(2000), "": "empty name"},
  Object.assign(JSON.parse('{"__proto__": "own"}'), {s: long}),
  Object.assign(Object.create(null), {s: long, k: 1}),
  {s: long, big: 2 ** 60, huge: 1e300, negbig: -(2 ** 63)},
  {s: long + "\ud800"},
  {s: long, "a\u0000b": 1},
  {s: long, nested: {x: [1, {y: "z"}]}},
  {s: long, f: () => 1, sym: Symbol("q")},
  {s: long, toJSON() { return {s: "from toJSON"}; }},
  {get s() { reads++; return long; }, n: 1},
  [long],
];
(async () => {
  const results = [];
  for (const args of cases) {
    const reference = JSON.stringify(args);
    reads = 0;
    const r = await api.invoke("describe", args).then((v) => ({ok: v}), (e) => ({err: e}));
    results.push(Object.assign({reference, reads}, r));
  }
  await api.invoke("report", {kind: "long", results, done: true});
})();
</script></body></html>)html";

// Each value as [JSON type, value], texts longer than 64 bytes as their size.
json describe(const json& args) {
    json out = json::object();
    for (const auto& [name, value] : args.items()) {
        const char* type = value.is_number_unsigned()  ? "unsigned"
                           : value.is_number_integer() ? "integer"
                           : value.is_number_float()   ? "float"
                                                       : value.type_name();
        const bool long_text = value.is_string() && value.get_ref<const std::string&>().size() > 64;
        out[name] = json::array({type, long_text ? json(value.get_ref<const std::string&>().size()) : value});
    }
    return out;
}

TEST(PageApi, LongTextArgumentsReadAsTheirJsonTextWould) {
    Harness h;
    h.assets["/long.html"] = kLongArgsPage;
    h.handler = [](Invocation& call) {
        if (call.command != "describe") return false;
        call.responder.resolve(describe(call.args));
        return true;
    };
    h.setup = [](Application& app) -> Outcome {
        auto built = app.build_window(page_window("main", "/long.html"));
        return built ? Outcome{} : Outcome(Err(built.error()));
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";
    auto reports = h.reports_of("long");
    ASSERT_EQ(reports.size(), 1u);
    const json& results = reports[0]["results"];
    ASSERT_EQ(results.size(), 11u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const json& r = results[i];
        const json reference = json::parse(r["reference"].get<std::string>(), nullptr, false);
        if (reference.is_discarded()) {
            EXPECT_EQ(r.value("err", "<resolved>"), "arguments are not valid JSON");
        } else if (!reference.is_object()) {
            EXPECT_EQ(r.value("err", "<resolved>"), "arguments must be an object");
        } else {
            ASSERT_TRUE(r.contains("ok")) << r.value("err", "");
            EXPECT_EQ(r["ok"], describe(reference));
        }
    }
    // What JSON makes of the values, spelled out for the first case.
    const json& first = results[0]["ok"];
    EXPECT_EQ(first["s"], json::array({"string", 5000}));
    EXPECT_EQ(first["n"], json::array({"unsigned", 5}));
    EXPECT_EQ(first["neg"], json::array({"integer", -3}));
    EXPECT_EQ(first["f"], json::array({"float", 2.5}));
    EXPECT_EQ(first["z"], json::array({"unsigned", 0}));
    EXPECT_EQ(first["nan"], json::array({"null", nullptr}));
    EXPECT_EQ(first["safe"], json::array({"unsigned", 9007199254740992u}));
    EXPECT_EQ(first["wide"], json::array({"string", 18000}));
    EXPECT_FALSE(first.contains("u"));
    EXPECT_EQ(results[1]["ok"]["__proto__"], json::array({"string", "own"}));
    // 2^60 as JSON writes it: the shortest digits that read back as the number.
    EXPECT_EQ(results[3]["ok"]["big"], json::array({"unsigned", 1152921504606847000u}));
    EXPECT_EQ(results[5]["ok"][std::string("a\0b", 3)], json::array({"unsigned", 1}));
    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
        EXPECT_EQ(results[i]["reads"], i == 9 ? 1 : 0) << "case " << i;
    }
}

// Wrong shapes posted straight to the channel, 1,000 in all: every one is refused and none reaches
// admission; the page's own API still works afterwards.
constexpr const char* kMalformedPage = R"html(<!doctype html><html><body><script>
const channel = window.webkit.messageHandlers.kelmiIpc;
const deepObject = (n) => { let v = {}; for (let i = 0; i < n; i++) v = {v}; return v; };
const shapes = [
  undefined, null, 0, -1.5, true, "text", "", [], [1, 2], {}, {k: 1}, {k: null}, {k: ""},
  {k: "0".repeat(64), c: "echo", a: "{}"}, {c: "echo", a: "{}"}, {k: ["x"], c: "echo"},
  {k: {v: "x"}}, "x".repeat(1 << 22), deepObject(2000), new Uint8Array(1024),
  {k: "x".repeat(1 << 20), c: "echo", a: "{"}, new Date(0), /re/g, new Map([[1, 2]]),
  "0".repeat(64) + '"echo"{}', "0".repeat(63), ["0".repeat(64), "echo", {}], [], [null, "echo", {}],
  [["0".repeat(64)], "echo", {}], ["x".repeat(1 << 20), "echo", {s: "y".repeat(5000)}],
];
(async () => {
  let refused = 0, resolved = 0, threw = 0, sent = 0;
  const pending = [];
  for (let i = 0; sent < 1000; i++) {
    const shape = shapes[i % shapes.length];
    sent++;
    try {
      pending.push(channel.postMessage(shape).then(() => { resolved++; }, () => { refused++; }));
    } catch (e) {
      threw++;
    }
  }
  await Promise.all(pending);
  const after = await window.__KELMI_NATIVE__.invoke("echo", {still: "works"}).then(JSON.stringify, (e) => "rejected: " + e);
  await window.__KELMI_NATIVE__.invoke("report", {kind: "malformed", sent, refused, resolved, threw, after, done: true});
})();
</script></body></html>)html";

TEST(PageApi, SurvivesMalformedMessages) {
    Harness h;
    h.assets["/malformed.html"] = kMalformedPage;
    h.handler = [](Invocation& call) {
        if (call.command != "echo") return false;
        call.responder.resolve(call.args);
        return true;
    };
    h.setup = [](Application& app) -> Outcome {
        auto built = app.build_window(page_window("main", "/malformed.html"));
        return built ? Outcome{} : Outcome(Err(built.error()));
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";
    auto reports = h.reports_of("malformed");
    ASSERT_EQ(reports.size(), 1u);
    const json& r = reports[0];
    EXPECT_EQ(r["sent"], 1000);
    EXPECT_EQ(r["resolved"], 0);
    EXPECT_EQ(r["refused"].get<int>() + r["threw"].get<int>(), 1000);
    EXPECT_EQ(r["after"], R"({"still":"works"})");
    ASSERT_EQ(h.admissions.size(), 2u);  // the good echo and the report
    EXPECT_EQ(h.admissions[0].first, "echo");
}

// A command handler and an asset lookup that throw, each inside the engine's callback: the page
// gets its failure, one line on standard error names the place, and the next call and the next
// file are answered as usual.
constexpr const char* kThrowingPage = R"html(<!doctype html><html><body><script>
const api = window.__KELMI_NATIVE__;
(async () => {
  const thrown = await api.invoke("throw").then(() => "resolved", (e) => e);
  const lookup = await fetch("/boom.json").then((r) => "status " + r.status, () => "failed");
  const after = await api.invoke("echo", {n: 1}).then(JSON.stringify, (e) => "rejected: " + e);
  const file = await fetch("/data.json").then((r) => r.text(), () => "failed");
  await api.invoke("report", {kind: "throwing", thrown, lookup, after, file, done: true});
})();
</script></body></html>)html";

std::size_t count_lines(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, end - at, line) == 0) ++count;
        at = end + 1;
    }
    return count;
}

TEST(PageApi, AThrowingHandlerOrAssetLookupIsLoggedOnceAndTheNextCallIsAnswered) {
    Harness h;
    h.lookup = [](std::string_view path) -> std::optional<std::string> {
        if (path == "/throwing.html") return kThrowingPage;
        if (path == "/data.json") return R"({"a":1})";
        if (path == "/boom.json") throw 42;  // not a std::exception
        return std::nullopt;
    };
    h.handler = [](Invocation& call) {
        if (call.command == "throw") throw std::runtime_error("handler failed");
        if (call.command != "echo") return false;
        call.responder.resolve(call.args);
        return true;
    };
    h.setup = [](Application& app) -> Outcome {
        auto built = app.build_window(page_window("main", "/throwing.html"));
        return built ? Outcome{} : Outcome(Err(built.error()));
    };
    ::testing::internal::CaptureStderr();
    auto code = h.run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";
    auto reports = h.reports_of("throwing");
    ASSERT_EQ(reports.size(), 1u);
    const json& r = reports[0];
    EXPECT_EQ(r["thrown"], "no reply");
    EXPECT_EQ(r["lookup"], "failed");
    EXPECT_EQ(r["after"], R"({"n":1})");
    EXPECT_EQ(r["file"], R"({"a":1})");
    EXPECT_EQ(count_lines(err, "page call: uncaught exception: handler failed"), 1u) << err;
    EXPECT_EQ(count_lines(err, "asset /boom.json: uncaught exception"), 1u) << err;
}

// Two windows listen; the native side and the pages emit. Each page reports what it received when
// "test:done" arrives.
constexpr const char* kEventsPage = R"html(<!doctype html><html><body><script>
const api = window.__KELMI_NATIVE__;
const label = location.pathname === "/events-main.html" ? "main" : "second";
const got = {ping: [], only: []};
(async () => {
  const un1 = await api.listen("test:ping", (e) => got.ping.push(e));
  const un2 = await api.listen("test:ping", (e) => got.ping.push({second: e.payload}));
  await api.listen("test:only", (e) => got.only.push(e.payload));
  await api.listen("test:step", async (e) => {
    if (e.payload !== "unlisten") return;
    un1(); un2(); un1();
    if (label === "main") {
      await api.emit("test:from-page", {b: 1, a: [2]});
      await api.invoke("plugin:event|emit_to", {target: "second", event: "test:only", payload: "for second"});
    }
    await api.invoke("report", {kind: "unlistened", label});
  });
  await api.listen("test:done", () => api.invoke("report", {kind: "events", label, got}));
  await api.invoke("report", {kind: "ready", label});
})();
</script></body></html>)html";

TEST(PageApi, EventsReachListenersUntilUnlistened) {
    Harness h;
    h.assets["/events-main.html"] = kEventsPage;
    h.assets["/events-second.html"] = kEventsPage;
    std::vector<json> in_process;
    h.setup = [&](Application& app) -> Outcome {
        app.listen("test:from-page", [&](const json& payload) { in_process.push_back(payload); });
        const auto dropped = app.listen("test:ping", [](const json&) { ADD_FAILURE() << "unlistened"; });
        app.unlisten(dropped);
        for (const char* label : {"main", "second"}) {
            auto built = app.build_window(page_window(label, std::string("/events-") + label + ".html"));
            if (!built) return Err(built.error());
        }
        return {};
    };
    // Drives the steps from the reports: once both pages are ready, a ping and the unlisten step;
    // once both unlistened, another ping (nobody hears it) and the end.
    std::map<std::string, int> count;
    h.on_report = [&](const json& report, Application& app) {
        const int n = ++count[report.value("kind", "")];
        if (report["kind"] == "ready" && n == 2) {
            EXPECT_TRUE(app.emit("test:ping", json{{"n", 1}}));
            EXPECT_TRUE(app.emit("test:step", "unlisten"));
        } else if (report["kind"] == "unlistened" && n == 2) {
            EXPECT_TRUE(app.emit("test:ping", json{{"n", 2}}));
            EXPECT_TRUE(app.emit("test:done", nullptr));
        } else if (report["kind"] == "events" && n == 2) {
            app.exit(0);
        }
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";

    EXPECT_EQ(in_process, (std::vector<json>{json{{"a", json::array({2})}, {"b", 1}}}));
    std::map<std::string, json> got;
    for (const auto& r : h.reports_of("events")) got[r["label"]] = r["got"];
    ASSERT_EQ(got.size(), 2u);
    const json pings =
        json::array({json{{"event", "test:ping"}, {"payload", {{"n", 1}}}}, json{{"second", {{"n", 1}}}}});
    EXPECT_EQ(got["main"]["ping"], pings);
    EXPECT_EQ(got["second"]["ping"], pings);
    EXPECT_EQ(got["main"]["only"], json::array());
    EXPECT_EQ(got["second"]["only"], json::array({"for second"}));
}

// A payload given as text reaches the page with its keys in the order written; emit_json_to reaches
// one window; text that is not one JSON value is refused.
constexpr const char* kOrderPage = R"html(<!doctype html><html><body><script>
const api = window.__KELMI_NATIVE__;
const got = [];
(async () => {
  await api.listen("test:ordered", async (e) => {
    got.push({keys: Object.keys(e.payload), inner: Object.keys(e.payload.m), payload: e.payload});
    if (got.length === 2) await api.invoke("report", {kind: "ordered", got, done: true});
  });
  await api.invoke("report", {kind: "ready"});
})();
</script></body></html>)html";

TEST(PageApi, EmitJsonKeepsThePayloadsKeyOrder) {
    Harness h;
    h.assets["/order.html"] = kOrderPage;
    std::vector<json> in_process;
    h.setup = [&](Application& app) -> Outcome {
        app.listen("test:ordered", [&](const json& payload) { in_process.push_back(payload); });
        auto built = app.build_window(page_window("main", "/order.html"));
        return built ? Outcome{} : Outcome(Err(built.error()));
    };
    h.on_report = [&](const json& report, Application& app) {
        if (report["kind"] != "ready") return;
        for (const char* bad : {"", "{", R"({"a":1} {"b":2})", "{\"a\":\"\xff\"}"}) {
            const Outcome sent = app.emit_json("test:ordered", bad);
            ASSERT_FALSE(sent) << bad;
            EXPECT_EQ(sent.error(), Error(Failure::payload_not_json));
            EXPECT_FALSE(app.emit_json_to("main", "test:ordered", bad));
        }
        EXPECT_FALSE(app.emit_json("bad name", "{}"));
        EXPECT_TRUE(
            app.emit_json("test:ordered", R"({"received":10,"total":40,"m":{"z":1,"a":2},"percent":25})"));
        EXPECT_TRUE(app.emit_json_to("other", "test:ordered", R"({"n":0,"m":{}})"));
        EXPECT_TRUE(app.emit_json_to("main", "test:ordered", R"( {"z":[1,2],"m":{"b":1,"a":2}} )"));
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";
    auto reports = h.reports_of("ordered");
    ASSERT_EQ(reports.size(), 1u);
    const json& got = reports[0]["got"];
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["keys"], json::array({"received", "total", "m", "percent"}));
    EXPECT_EQ(got[0]["inner"], json::array({"z", "a"}));
    EXPECT_EQ(got[1]["keys"], json::array({"z", "m"}));
    EXPECT_EQ(got[1]["inner"], json::array({"b", "a"}));
    // In-process listeners get the value parsed, and only from emit_json.
    EXPECT_EQ(
        in_process,
        (std::vector<json>{json::parse(R"({"received":10,"total":40,"m":{"z":1,"a":2},"percent":25})")}));
}

// The bare channel answers null at once, from any frame, only when asked for at start.
constexpr const char* kBarePage = R"html(<!doctype html><html><body><script>
const bare = window.webkit.messageHandlers.kelmiBare;
(async () => {
  const reply = bare ? await bare.postMessage({any: "thing"}) : "absent";
  await window.__KELMI_NATIVE__.invoke("report", {kind: "bare", reply, done: true});
})();
</script></body></html>)html";

TEST(PageApi, BareChannelOnlyWithTheMeasurementSwitch) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "KELMI_BENCH_BARE=1" : "unset");
        if (on) {
            setenv("KELMI_BENCH_BARE", "1", 1);
        } else {
            unsetenv("KELMI_BENCH_BARE");
        }
        Harness h;
        h.assets["/bare.html"] = kBarePage;
        h.setup = [](Application& app) -> Outcome {
            auto built = app.build_window(page_window("main", "/bare.html"));
            return built ? Outcome{} : Outcome(Err(built.error()));
        };
        auto code = h.run();
        unsetenv("KELMI_BENCH_BARE");
        ASSERT_TRUE(code) << code.error();
        ASSERT_EQ(*code, 0) << "timed out";
        auto reports = h.reports_of("bare");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0]["reply"], on ? json(nullptr) : json("absent"));
        EXPECT_EQ(h.admissions.size(), 1u);  // the report only: the bare call skips admission
    }
}

}  // namespace
}  // namespace kelmi::webview
