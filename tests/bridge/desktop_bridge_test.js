// The page script in a JavaScript engine of its own, with a stand-in window: the speech bridge's
// rules (trusted origins, cuts, defaults, the one probe, stop and ping) and the launcher guard's
// (scopeTarget, the bounce counter, the klb fallback).
// Run: node --test desktop_bridge_test.js, with KELMI_BRIDGE_JS=<the built script> and
// KELMI_MAKER_DOMAIN=<the build's maker domain>.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const vm = require("node:vm");

const SCRIPT = fs.readFileSync(process.env.KELMI_BRIDGE_JS, "utf8");
const MAKER = process.env.KELMI_MAKER_DOMAIN;
const WEB = "https://app." + MAKER;
const PANEL = WEB + "/app/notes-wiki?standalone=1&sv=1.0.0.12";

class MemoryStorage {
  constructor() {
    this.items = new Map();
  }
  getItem(k) {
    return this.items.has(k) ? this.items.get(k) : null;
  }
  setItem(k, v) {
    this.items.set(k, String(v));
  }
}

const brokenStorage = {
  getItem() {
    throw new Error("SecurityError");
  },
  setItem() {
    throw new Error("SecurityError");
  },
};

// A page at `href` with the script run in it. `available` is the answer to tts_available
// (a value, or an Error to reject with); `native: false` leaves out the page API; `clock`
// ({now: milliseconds}) stands in for the page's Date.now.
function page({ href = PANEL, available = true, native = true, panelUrl = PANEL, storage, top = true, referrer = "", clock } = {}) {
  const calls = [];
  const replaced = [];
  const posted = [];
  const listeners = [];
  const window = {
    location: {
      href,
      origin: new URL(href).origin,
      replace(url) {
        replaced.push(url);
      },
    },
    addEventListener(type, fn) {
      if (type === "message") listeners.push(fn);
    },
    postMessage(message, targetOrigin) {
      posted.push({ message, targetOrigin });
    },
    sessionStorage: storage || new MemoryStorage(),
    __KL_PANEL_URL: panelUrl,
  };
  window.self = window;
  window.top = top ? window : {};
  if (native) {
    window.__KELMI_NATIVE__ = {
      invoke(cmd, args) {
        calls.push({ cmd, args });
        if (cmd === "tts_available") return available instanceof Error ? Promise.reject(available) : Promise.resolve(available);
        return Promise.resolve(null);
      },
    };
  }
  const globals = { window, document: { referrer }, URL };
  if (clock) {
    globals.Date = class extends Date {
      static now() {
        return clock.now;
      }
    };
  }
  const context = vm.createContext(globals);
  vm.runInContext(SCRIPT, context);
  return {
    window,
    calls,
    replaced,
    posted,
    send(data, origin = window.location.origin, source = undefined) {
      for (const fn of listeners) fn({ data, origin, source });
    },
    commands() {
      return calls.map((c) => c.cmd);
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("the script sets its globals once", () => {
  const p = page();
  assert.equal(p.window.__KELMI_DESKTOP_BRIDGE_INSTALLED__, true);
  assert.equal(p.window.__KELMI_DESKTOP__, true);
  assert.equal(p.window.__KL_SCOPE_GUARD__, true);
  assert.equal(typeof p.window.__klScopeTarget, "function");
});

test("speech messages are answered only from trusted origins", async () => {
  const cases = [
    [WEB, true], // the page's own origin
    ["https://" + MAKER, true],
    ["https://sibling." + MAKER, true],
    ["https://deep.sub." + MAKER + ":8443", true],
    ["http://x." + MAKER, true], // the host decides, not the scheme
    ["http://localhost:3000", true],
    ["http://127.0.0.1", true],
    ["https://evil" + MAKER, false],
    ["https://" + MAKER + ".other.test", false],
    ["https://other.test", false],
    ["null", false],
    ["", false],
  ];
  for (const [origin, trusted] of cases) {
    const p = page();
    p.send({ type: "kelmi.tts.speak", text: "salam" }, origin);
    await settle();
    assert.deepEqual(p.commands(), trusted ? ["tts_available", "tts_speak"] : [], origin);
  }
});

test("a page outside the maker's domain trusts its own origin only", async () => {
  const cases = [
    ["https://other.test", true],
    ["https://other.test:8443", false],
    ["http://other.test", false],
    ["https://sub.other.test", false],
  ];
  for (const [origin, trusted] of cases) {
    const p = page({ href: "https://other.test/app/x" });
    p.send({ type: "kelmi.tts.speak", text: "salam" }, origin);
    await settle();
    assert.deepEqual(p.commands(), trusted ? ["tts_available", "tts_speak"] : [], origin);
  }
});

test("only objects with a kelmi.tts. type are looked at", async () => {
  for (const data of [null, "kelmi.tts.speak", 5, [], { type: "other.speak", text: "x" }, { type: 1 }, { type: "kelmi.tts.unknown" }, { type: "KELMI.TTS.SPEAK", text: "x" }]) {
    const p = page();
    p.send(data);
    await settle();
    assert.deepEqual(p.commands(), [], JSON.stringify(data));
  }
});

test("speak cuts, trims and defaults its arguments", async () => {
  const long = " " + "a".repeat(499);
  const cases = [
    [{ text: "  salam  " }, { text: "salam", lang: "fa-IR", rate: 1.0 }],
    [{ text: "hello", lang: "en-US", rate: 1.5 }, { text: "hello", lang: "en-US", rate: 1.5 }],
    [{ text: "x", lang: "", rate: 2 }, { text: "x", lang: "", rate: 2 }],
    [{ text: "x", lang: 5, rate: 0 }, { text: "x", lang: "fa-IR", rate: 1.0 }],
    [{ text: "x", rate: 2.01 }, { text: "x", lang: "fa-IR", rate: 1.0 }],
    [{ text: "x", rate: -1 }, { text: "x", lang: "fa-IR", rate: 1.0 }],
    [{ text: "x", rate: "1.5" }, { text: "x", lang: "fa-IR", rate: 1.0 }],
    [{ text: "x", rate: NaN }, { text: "x", lang: "fa-IR", rate: 1.0 }],
    [{ text: "x", rate: 0.01 }, { text: "x", lang: "fa-IR", rate: 0.01 }],
    // 500 characters: the first 400 code units, then trimmed.
    [{ text: long }, { text: "a".repeat(399), lang: "fa-IR", rate: 1.0 }],
    // A pair cut in half at the end loses its first half.
    [{ text: "b".repeat(399) + "\u{1F600}" }, { text: "b".repeat(399), lang: "fa-IR", rate: 1.0 }],
    [{ text: "b".repeat(398) + "\u{1F600}" }, { text: "b".repeat(398) + "\u{1F600}", lang: "fa-IR", rate: 1.0 }],
  ];
  for (const [message, args] of cases) {
    const p = page();
    p.send(Object.assign({ type: "kelmi.tts.speak" }, message));
    await settle();
    assert.deepEqual(p.commands(), ["tts_available", "tts_speak"], JSON.stringify(message));
    assert.deepEqual({ ...p.calls[1].args }, args, JSON.stringify(message));
  }
});

test("a speak with no text left does nothing, not even the probe", async () => {
  for (const text of ["", "   ", " \n\t ", undefined, 42, ["x"]]) {
    const p = page();
    p.send({ type: "kelmi.tts.speak", text });
    await settle();
    assert.deepEqual(p.commands(), [], String(text));
  }
});

test("the probe is made once per page, also for messages that arrive while it is out", async () => {
  const p = page();
  p.send({ type: "kelmi.tts.speak", text: "one" });
  p.send({ type: "kelmi.tts.ping" });
  await settle();
  p.send({ type: "kelmi.tts.speak", text: "two" });
  await settle();
  assert.deepEqual(p.commands(), ["tts_available", "tts_speak", "tts_speak"]);
  assert.equal(p.posted.length, 1);
});

test("without native speech nothing is spoken and pings go unanswered", async () => {
  for (const opts of [{ available: false }, { available: 0 }, { available: new Error("refused") }, { native: false }]) {
    const p = page(opts);
    p.send({ type: "kelmi.tts.speak", text: "salam" });
    p.send({ type: "kelmi.tts.ping" });
    await settle();
    p.send({ type: "kelmi.tts.stop" });
    await settle();
    assert.deepEqual(p.commands().filter((c) => c !== "tts_available"), [], JSON.stringify(opts));
    assert.equal(p.posted.length, 0);
  }
});

test("stop is sent only after a probe found speech", async () => {
  const p = page();
  p.send({ type: "kelmi.tts.stop" });
  await settle();
  assert.deepEqual(p.commands(), []);
  p.send({ type: "kelmi.tts.ping" });
  await settle();
  p.send({ type: "kelmi.tts.stop" });
  await settle();
  assert.deepEqual(p.commands(), ["tts_available", "tts_stop"]);
});

test("ping is answered to its source with its origin", async () => {
  const p = page();
  const sent = [];
  const source = {
    postMessage(message, targetOrigin) {
      sent.push({ message, targetOrigin });
    },
  };
  p.send({ type: "kelmi.tts.ping" }, "https://sibling." + MAKER, source);
  await settle();
  assert.deepEqual(JSON.parse(JSON.stringify(sent)), [{ message: { type: "kelmi.tts.pong" }, targetOrigin: "https://sibling." + MAKER }]);
  // No source: the page's own window.
  p.send({ type: "kelmi.tts.ping" });
  await settle();
  assert.equal(p.posted.length, 1);
  assert.equal(p.posted[0].targetOrigin, p.window.location.origin);
  // A source that cannot be posted to changes nothing.
  p.send({ type: "kelmi.tts.ping" }, WEB, { postMessage() { throw new Error("gone"); } });
  await settle();
});

test("a page API that throws counts as none", async () => {
  const p = page();
  p.window.__KELMI_NATIVE__ = { invoke() { throw new Error("boom"); } };
  p.send({ type: "kelmi.tts.ping" });
  p.send({ type: "kelmi.tts.speak", text: "x" });
  await settle();
  assert.equal(p.posted.length, 0);
});

test("scopeTarget", () => {
  const scopeTarget = page({ href: WEB + "/app/notes-wiki" }).window.__klScopeTarget;
  const browser = WEB + "/app/browser";
  const cases = [
    // [start, here, referrer, result]
    [PANEL, WEB + "/", "", PANEL],
    [PANEL, WEB, "", PANEL],
    [PANEL, WEB + "/index.html", "", PANEL],
    [PANEL, WEB + "/index.htm", "", PANEL],
    [PANEL, WEB + "/home", "", PANEL],
    [PANEL, WEB + "/home/", "", ""],
    [PANEL, WEB + "/?x=1#y", "", PANEL],
    [PANEL, WEB + "/?next=/app/x", "", ""],
    [PANEL, WEB + "/?ticket=t", "", ""],
    [PANEL, WEB + "/home?kelmi_sso=1", "", ""],
    [PANEL, WEB + "/?auth", "", ""],
    [PANEL, WEB + "/app/notes-wiki", "", ""],
    [PANEL, WEB + "/app/notes-wiki/page/7", "", ""],
    [PANEL, WEB + "/app/notes-wikix", "", ""], // another panel, not a launcher: stay
    [PANEL, WEB + "/app/chat", "", ""],
    [PANEL, WEB + "/app/chat", WEB + "/", PANEL], // came from the launcher
    [PANEL, WEB + "/app/chat", WEB + "/home", PANEL],
    [PANEL, WEB + "/app/chat", "https://other.test/", ""],
    [PANEL, WEB + "/app/chat", "not a url", ""],
    [PANEL, "https://other.test/", "", ""],
    [PANEL, "http://app." + MAKER + "/", "", ""],
    [PANEL, WEB + ":8443/", "", ""],
    [browser, WEB + "/", "", ""],
    [browser + "/tab", WEB + "/", "", ""],
    [WEB + "/app/", WEB + "/", "", ""],
    [WEB + "/apps/x", WEB + "/", "", ""],
    [WEB + "/", WEB + "/", "", ""],
    ["not a url", WEB + "/", "", ""],
    [PANEL, "not a url", "", ""],
  ];
  for (const [start, here, referrer, result] of cases) {
    assert.equal(scopeTarget(start, here, referrer), result, `${start} | ${here} | ${referrer}`);
  }
});

test("every sign-in and hand-off parameter keeps the window on the launcher", () => {
  const scopeTarget = page({ href: WEB + "/app/notes-wiki" }).window.__klScopeTarget;
  for (const name of ["auth", "next", "redirect", "share", "kelmi_sso", "signin", "login", "ticket"]) {
    for (const query of ["?" + name + "=x", "?a=1&" + name, "?" + name + "="]) {
      assert.equal(scopeTarget(PANEL, WEB + "/" + query, ""), "", query);
      assert.equal(scopeTarget(PANEL, WEB + "/app/chat" + query, WEB + "/"), "", query);
    }
  }
  // Names are matched whole and as written.
  for (const query of ["?signins=1", "?LOGIN=1", "?x=login", "?share_x=1"]) {
    assert.equal(scopeTarget(PANEL, WEB + "/" + query, ""), PANEL, query);
  }
});

test("a bounce counts for 15 s: 14 999 ms after it still, 15 000 ms after it no more", () => {
  const clock = { now: 1700000000000 };
  for (const [elapsed, replaced, n] of [
    [0, [], 3],
    [14999, [], 3],
    [15000, [PANEL], 1],
  ]) {
    const storage = new MemoryStorage();
    storage.setItem("kelmi.scope.bounce", JSON.stringify({ n: 3, t: clock.now - elapsed }));
    assert.deepEqual(page({ href: WEB + "/", storage, clock }).replaced, replaced, String(elapsed));
    assert.equal(JSON.parse(storage.getItem("kelmi.scope.bounce")).n, n, String(elapsed));
  }
  // A new bounce is stamped with the page's clock.
  const storage = new MemoryStorage();
  page({ href: WEB + "/", storage, clock });
  assert.deepEqual(JSON.parse(storage.getItem("kelmi.scope.bounce")), { n: 1, t: clock.now });
});

test("four launcher landings in a row: three bounces, then the window stays", () => {
  const storage = new MemoryStorage();
  const bounces = [];
  for (let i = 0; i < 4; i++) bounces.push(page({ href: WEB + "/", storage }).replaced);
  assert.deepEqual(bounces, [[PANEL], [PANEL], [PANEL], []]);
  assert.equal(JSON.parse(storage.getItem("kelmi.scope.bounce")).n, 3);
});

test("an old or unreadable counter starts again from zero", () => {
  for (const stored of [JSON.stringify({ n: 3, t: Date.now() - 15001 }), JSON.stringify({ n: "3", t: Date.now() }), JSON.stringify({ t: Date.now() }), "null", "5"]) {
    const storage = new MemoryStorage();
    storage.setItem("kelmi.scope.bounce", stored);
    assert.deepEqual(page({ href: WEB + "/", storage }).replaced, [PANEL], stored);
    assert.equal(JSON.parse(storage.getItem("kelmi.scope.bounce")).n, 1, stored);
  }
  const storage = new MemoryStorage();
  storage.setItem("kelmi.scope.bounce", JSON.stringify({ n: 2.9, t: Date.now() }));
  assert.deepEqual(page({ href: WEB + "/", storage }).replaced, [PANEL]);
  assert.equal(JSON.parse(storage.getItem("kelmi.scope.bounce")).n, 3);
});

test("without usable session storage the address counts the bounces", () => {
  const withKlb = (n) => PANEL + "&klb=" + n;
  for (const storage of [brokenStorage, (() => { const s = new MemoryStorage(); s.setItem("kelmi.scope.bounce", "{not json"); return s; })()]) {
    assert.deepEqual(page({ href: WEB + "/", storage }).replaced, [withKlb(1)]);
    assert.deepEqual(page({ href: WEB + "/?klb=1", storage }).replaced, [withKlb(2)]);
    assert.deepEqual(page({ href: WEB + "/?klb=2", storage }).replaced, []);
    assert.deepEqual(page({ href: WEB + "/home?a=1&klb=7", storage }).replaced, []);
  }
});

test("the guard acts only in the top frame with a start address", () => {
  assert.deepEqual(page({ href: WEB + "/", top: false }).replaced, []);
  for (const panelUrl of [null, "", 5, {}]) {
    assert.deepEqual(page({ href: WEB + "/", panelUrl }).replaced, []);
  }
  assert.deepEqual(page({ href: PANEL }).replaced, []);
});
