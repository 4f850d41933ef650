// The desktop shell's page script. It ends the init script of every window, so it runs before any
// script of the page, on every load. Two independent parts, each run once per page:
//   - the speech bridge: the page's "kelmi.tts.*" window messages become native speech commands;
//   - the launcher guard: a window that lands on the platform's launcher goes back to its panel.
// Nothing here may break the page: every failure is caught and dropped.
(function () {
  "use strict";
  if (window.__KELMI_DESKTOP_BRIDGE_INSTALLED__) return;
  window.__KELMI_DESKTOP_BRIDGE_INSTALLED__ = true;
  window.__KELMI_DESKTOP__ = true;

  // Build setting, filled in when the program is built.
  var MAKER_DOMAIN = "@KELMI_MAKER_DOMAIN@";
  var MAX_TEXT = 400;
  var DEFAULT_LANG = "fa-IR";

  // The native command call of the shell's page API, or null when there is none or it throws.
  function invoke(cmd, args) {
    try {
      var api = window.__KELMI_NATIVE__;
      if (!api || typeof api.invoke !== "function") return null;
      return api.invoke(cmd, args);
    } catch (e) {
      return null;
    }
  }

  function isPromise(value) {
    return !!value && typeof value.then === "function";
  }

  function ignoreFailure(value) {
    if (isPromise(value)) value.then(undefined, function () {});
  }

  // Asked once per page; later calls share the first answer without asking again.
  var nativeTtsProbed = false;
  var nativeTtsAvailable = false;
  var nativeTtsProbe = null;

  function probeNativeTts() {
    if (nativeTtsProbed) return nativeTtsProbe;
    nativeTtsProbed = true;
    var answer = invoke("tts_available", {});
    if (!isPromise(answer)) {
      nativeTtsAvailable = false;
      nativeTtsProbe = Promise.resolve(false);
    } else {
      nativeTtsProbe = Promise.resolve(answer).then(
        function (available) {
          nativeTtsAvailable = !!available;
          return nativeTtsAvailable;
        },
        function () {
          nativeTtsAvailable = false;
          return false;
        }
      );
    }
    return nativeTtsProbe;
  }

  function endsWith(text, suffix) {
    return text.length >= suffix.length && text.slice(text.length - suffix.length) === suffix;
  }

  function isTrustedOrigin(origin) {
    if (typeof origin !== "string") return false;
    if (origin === window.location.origin) return true;
    var host;
    try {
      host = new URL(origin).hostname;
    } catch (e) {
      return false;
    }
    return (
      host === MAKER_DOMAIN ||
      endsWith(host, "." + MAKER_DOMAIN) ||
      host === "localhost" ||
      host === "127.0.0.1"
    );
  }

  // The first MAX_TEXT UTF-16 code units; a pair cut in half loses its lone first half, which no
  // native text can carry.
  function cutText(text) {
    var cut = text.slice(0, MAX_TEXT);
    var last = cut.charCodeAt(cut.length - 1);
    if (cut.length === MAX_TEXT && last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
    return cut;
  }

  function onSpeak(data) {
    if (typeof data.text !== "string") return;
    var text = cutText(data.text).trim();
    if (!text) return;
    var lang = typeof data.lang === "string" ? data.lang : DEFAULT_LANG;
    var rate = typeof data.rate === "number" && data.rate > 0 && data.rate <= 2 ? data.rate : 1.0;
    probeNativeTts().then(function (available) {
      if (available) ignoreFailure(invoke("tts_speak", { text: text, lang: lang, rate: rate }));
    });
  }

  function onStop() {
    if (nativeTtsProbed && nativeTtsAvailable) ignoreFailure(invoke("tts_stop", {}));
  }

  function onPing(event) {
    probeNativeTts().then(function (available) {
      // Unavailable: no answer, so the page keeps its own speech.
      if (!available) return;
      try {
        var target = event.source || window;
        target.postMessage({ type: "kelmi.tts.pong" }, event.origin === "null" ? "*" : event.origin);
      } catch (e) {
        // The asking window may be gone or unreachable.
      }
    });
  }

  window.addEventListener("message", function (event) {
    try {
      var data = event.data;
      if (!data || typeof data !== "object") return;
      var type = data.type;
      if (typeof type !== "string" || type.indexOf("kelmi.tts.") !== 0) return;
      if (!isTrustedOrigin(event.origin)) return;
      if (type === "kelmi.tts.speak") onSpeak(data);
      else if (type === "kelmi.tts.stop") onStop();
      else if (type === "kelmi.tts.ping") onPing(event);
    } catch (e) {
      // A message never breaks the page.
    }
  });
})();

(function () {
  "use strict";
  if (window.__KL_SCOPE_GUARD__) return;
  window.__KL_SCOPE_GUARD__ = true;

  // Sign-in and hand-off routes find their way back to the panel by themselves.
  var KEEP_PARAMS = ["auth", "next", "redirect", "share", "kelmi_sso", "signin", "login", "ticket"];
  var BOUNCE_KEY = "kelmi.scope.bounce";
  var BOUNCE_WINDOW_MS = 15000;
  var BOUNCE_LIMIT = 3;
  var FALLBACK_PARAM = "klb";
  var FALLBACK_LIMIT = 2;

  function isLauncherEntry(path) {
    return path === "" || path === "/" || path === "/index.html" || path === "/index.htm" || path === "/home";
  }

  // The start address to go back to, or "" to stay.
  function scopeTarget(start, here, referrer) {
    var startUrl, hereUrl;
    try {
      startUrl = new URL(start);
      hereUrl = new URL(here);
    } catch (e) {
      return "";
    }
    if (startUrl.origin !== hereUrl.origin) return "";
    var panel = /^\/app\/([^\/]+)/.exec(startUrl.pathname);
    if (!panel) return "";
    var ownPath = "/app/" + panel[1];
    // The browser panel may show anything.
    if (ownPath === "/app/browser") return "";
    var path = hereUrl.pathname;
    if (path === ownPath || path.indexOf(ownPath + "/") === 0) return "";
    for (var i = 0; i < KEEP_PARAMS.length; i++) {
      if (hereUrl.searchParams.has(KEEP_PARAMS[i])) return "";
    }
    if (isLauncherEntry(path)) return startUrl.href;
    if (referrer) {
      try {
        var from = new URL(referrer);
        if (from.origin === startUrl.origin && isLauncherEntry(from.pathname)) return startUrl.href;
      } catch (e) {
        // An unreadable referrer says nothing.
      }
    }
    return "";
  }
  window.__klScopeTarget = scopeTarget;

  try {
    if (window.top !== window.self) return;
    var start = window.__KL_PANEL_URL;
    if (typeof start !== "string" || !start) return;
    var here = String(window.location.href);
    var target = scopeTarget(start, here, document.referrer || "");
    if (!target) return;
    try {
      var bounces = 0;
      var stored = window.sessionStorage.getItem(BOUNCE_KEY);
      if (stored !== null) {
        var record = JSON.parse(stored);
        if (
          record &&
          typeof record.t === "number" &&
          Date.now() - record.t < BOUNCE_WINDOW_MS &&
          typeof record.n === "number"
        ) {
          bounces = record.n | 0;
        }
      }
      if (bounces >= BOUNCE_LIMIT) return;
      window.sessionStorage.setItem(BOUNCE_KEY, JSON.stringify({ n: bounces + 1, t: Date.now() }));
      window.location.replace(target);
    } catch (e) {
      // No usable session storage: count the bounces in the address instead.
      try {
        var seenMatch = /[?&]klb=(\d+)/.exec(here);
        var seen = seenMatch ? parseInt(seenMatch[1], 10) : 0;
        if (seen >= FALLBACK_LIMIT) return;
        var next = new URL(target);
        next.searchParams.set(FALLBACK_PARAM, String(seen + 1));
        window.location.replace(next.href);
      } catch (e2) {
        // Stay.
      }
    }
  } catch (e) {
    // The guard never breaks the page.
  }
})();
