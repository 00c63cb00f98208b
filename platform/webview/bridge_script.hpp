#pragma once
// The page side of the bridge, injected at document start into the app's own
// pages only. It is the whole of what the page can reach of the program:
// window.halvorstine.invoke(command, args), window.halvorstine.invokeJson(command,
// argsJson) and window.halvorstine.listen(event, cb).
namespace halvorstine::webview {

inline constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  if (window.halvorstine) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvorstine;
  const listeners = new Map();

  function post(text) {
    if (!channel) return Promise.reject(new Error("invoke: no bridge to the program"));
    return channel.postMessage(text).then((answer) => {
      const parsed = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(parsed, "error")) throw new Error(parsed.error);
      return parsed.ok;
    });
  }

  function invoke(command, args) {
    if (typeof command !== "string") return Promise.reject(new Error("invoke: the command name must be a text"));
    let text;
    try {
      text = JSON.stringify({ cmd: command, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(new Error("invoke: arguments are not JSON: " + e.message));
    }
    return post(text);
  }

  // Arguments the page has already written as JSON text (a long history) go
  // out as they are instead of being built and written again here. The
  // program reads the call as strictly as any other.
  function invokeJson(command, argsJson) {
    if (typeof command !== "string") return Promise.reject(new Error("invoke: the command name must be a text"));
    if (typeof argsJson !== "string") return Promise.reject(new Error("invoke: the arguments must be JSON text"));
    return post('{"cmd":' + JSON.stringify(command) + ',"args":' + argsJson + "}");
  }

  function listen(event, callback) {
    if (typeof callback !== "function") throw new TypeError("listen: the callback must be a function");
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => callback(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  }

  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const cb of Array.from(set)) {
      try { cb(payload); } catch (e) { console.error("listener of " + event + " failed:", e); }
    }
  }

  Object.defineProperty(window, "halvorstine", { value: Object.freeze({ invoke, invokeJson, listen }) });
  Object.defineProperty(window, "__halvorstineDeliver", { value: deliver });
})();)JS";

// Run by the program once the first page has loaded: resolves with the first
// paint's Unix time in milliseconds (the paint timing entry where the engine
// records one, else the frame after the next).
inline constexpr const char* kFirstPaintScript = R"JS(
  const entry = performance.getEntriesByName("first-contentful-paint")[0] ||
                performance.getEntriesByName("first-paint")[0];
  if (entry) return performance.timeOrigin + entry.startTime;
  return await new Promise((resolve) =>
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()))));
)JS";

}  // namespace halvorstine::webview
