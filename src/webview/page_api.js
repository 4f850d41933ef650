// The page side of the native command path. The layer injects it into the top frame of every
// document, before any script of the page. The message channel and this window's key live only in
// this closure: the page reaches them through the frozen object below, and other frames never see
// the key, so the native side refuses whatever they post.
(function () {
    "use strict";
    const key = "@KELMI_KEY@";
    const handlers = window.webkit && window.webkit.messageHandlers;
    const channel = handlers && handlers["@KELMI_CHANNEL@"];
    if (!channel || window.top !== window) return;

    // Taken now, before page scripts can replace them.
    const post = channel.postMessage.bind(channel);
    const stringify = JSON.stringify;
    const parse = JSON.parse;
    const NativePromise = Promise;
    const then = Promise.prototype.then;
    const apply = Reflect.apply;
    const freeze = Object.freeze;
    const defineProperty = Object.defineProperty;
    const keysOf = Object.keys;
    const prototypeOf = Object.getPrototypeOf;
    const createObject = Object.create;
    const objectPrototype = Object.prototype;
    const isSafeInteger = Number.isSafeInteger;
    const isInteger = Number.isInteger;
    const isWellFormed = String.prototype.isWellFormed;
    const canCrossAsIs = typeof isWellFormed === "function";
    const includes = String.prototype.includes;

    // A text at least this long goes to the native side as it is, never inside JSON text.
    const kLongText = 4096;

    function failed(text) {
        return new NativePromise(function (resolve, reject) {
            reject(text);
        });
    }

    function errorText(error) {
        if (error !== null && typeof error === "object" && typeof error.message === "string") {
            return error.message;
        }
        return String(error);
    }

    // The arguments, read once each as JSON.stringify would read them, into an object without a
    // prototype; null when the arguments are no plain object.
    function snapshot(args) {
        if (args === null || typeof args !== "object") return null;
        const prototype = prototypeOf(args);
        if ((prototype !== objectPrototype && prototype !== null) || args.toJSON !== undefined) return null;
        const names = keysOf(args);
        const copy = createObject(null);
        for (let i = 0; i < names.length; i++) copy[names[i]] = args[names[i]];
        return copy;
    }

    // Whether a snapshot can cross as it is and mean what its JSON text would: a long text among
    // values that are texts, booleans, null, undefined (left out, as JSON does) or numbers that JSON
    // writes exactly (no integer beyond 2^53); names and texts well formed, names free of NUL, and
    // no name "__proto__" (which would set the prototype of the copy made on the native side).
    function crossesAsIs(copy) {
        const names = keysOf(copy);
        let long = false;
        for (let i = 0; i < names.length; i++) {
            const name = names[i];
            if (name === "__proto__" || !apply(isWellFormed, name, []) || apply(includes, name, ["\0"])) {
                return false;
            }
            const value = copy[name];
            const type = typeof value;
            if (type === "string") {
                if (!apply(isWellFormed, value, [])) return false;
                if (value.length >= kLongText) long = true;
            } else if (type === "number") {
                if (isInteger(value) && !isSafeInteger(value)) return false;
            } else if (type === "object" ? value !== null : type !== "boolean" && type !== "undefined") {
                return false;
            }
        }
        return long;
    }

    // A call is one text: the key, the command as JSON text (null when it is no text), then the
    // arguments as JSON text (nothing when they have none). Plain arguments that carry a long text
    // go as [key, command, arguments] instead. The reply is text: "o" + the value as JSON, or
    // "e" + the failure text.
    function invoke(cmd, args) {
        const name = typeof cmd === "string" ? cmd : null;
        let message;
        try {
            const copy = args === undefined ? createObject(null) : snapshot(args);
            const asIs = canCrossAsIs && copy !== null && (name === null || apply(isWellFormed, name, []));
            if (asIs && crossesAsIs(copy)) {
                message = [key, name, copy];
            } else {
                const text = stringify(copy !== null ? copy : args);
                message = key + stringify(name) + (typeof text === "string" ? text : "");
            }
        } catch (error) {
            return failed(errorText(error));
        }
        return new NativePromise(function (resolve, reject) {
            let sent;
            try {
                sent = post(message);
            } catch (error) {
                reject(errorText(error));
                return;
            }
            apply(then, sent, [
                function (reply) {
                    if (typeof reply !== "string" || reply.length === 0) {
                        reject("malformed reply");
                    } else if (reply[0] === "o") {
                        let value;
                        try {
                            value = parse(reply.slice(1));
                        } catch (error) {
                            reject("malformed reply");
                            return;
                        }
                        resolve(value);
                    } else {
                        reject(reply.slice(1));
                    }
                },
                function (error) {
                    reject(errorText(error));
                },
            ]);
        });
    }

    // event name -> Map(id -> handler). The native side learns only which events this page
    // listens for at all (first handler added, last handler removed).
    const listeners = new Map();
    let nextId = 1;

    // Removes one handler; true when it was the last one of its event.
    function drop(event, id) {
        const ofEvent = listeners.get(event);
        if (ofEvent === undefined || !ofEvent.delete(id) || ofEvent.size > 0) return false;
        listeners.delete(event);
        return true;
    }

    function listen(event, handler) {
        if (typeof event !== "string") return failed("event name must be text");
        if (typeof handler !== "function") return failed("handler must be a function");
        let ofEvent = listeners.get(event);
        const first = ofEvent === undefined;
        if (first) {
            ofEvent = new Map();
            listeners.set(event, ofEvent);
        }
        const id = nextId++;
        ofEvent.set(id, handler);
        let active = true;
        function unlisten() {
            if (!active) return;
            active = false;
            if (drop(event, id)) {
                apply(then, invoke("plugin:event|unlisten", { event: event }), [undefined, function () {}]);
            }
        }
        if (!first) {
            return new NativePromise(function (resolve) {
                resolve(unlisten);
            });
        }
        return apply(then, invoke("plugin:event|listen", { event: event }), [
            function () {
                return unlisten;
            },
            function (error) {
                active = false;
                drop(event, id);
                throw error;
            },
        ]);
    }

    function emit(event, payload) {
        return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
    }

    // Called by the native side with the event name and the payload as JSON text.
    function deliver(event, payloadText) {
        const ofEvent = listeners.get(event);
        if (ofEvent === undefined) return;
        let payload;
        try {
            payload = parse(payloadText);
        } catch (error) {
            return;
        }
        for (const handler of Array.from(ofEvent.values())) {
            try {
                handler({ event: event, payload: payload });
            } catch (error) {
                setTimeout(function () {
                    throw error;
                }, 0);
            }
        }
    }

    defineProperty(window, "__KELMI_NATIVE__", {
        value: freeze({ invoke: invoke, listen: listen, emit: emit, __deliver: deliver }),
        writable: false,
        enumerable: false,
        configurable: false,
    });
})();
