/*
 * Holds two scripts as string constants: one carries calls and events between page and program,
 * the other reports the first paint. A call leaves as JSON text over the message channel, or, when
 * invokeJson gets more than PART_LENGTH, as a series of requests to the app's own scheme. Either
 * way an answer text comes back, which settle turns into a value, an error or further fetches;
 * invokeList leaves those fetches to its caller. Events enter through deliver, which parses the
 * payload once for the listeners of that name. The paint script uses await and return at its top
 * level, so it must run as an async function's body.
 */
#pragma once
// The page side of the bridge, injected at document start into the app's own
// pages only. It is the whole of what the page can reach of the program:
// window.halvorstine.invoke(command, args), window.halvorstine.invokeJson(command,
// argsJson), window.halvorstine.invokeList(command, args) and
// window.halvorstine.listen(event, cb).
namespace halvorstine::webview {

// The early return matters when the script runs twice in a page: defining the fixed window
// properties again would throw. As an example of a long call, invokeJson with one text of 600,000
// units sends four parts: the opening with the command name alone, because the text would take it
// past 262,144; two parts of 262,144 units, if no surrogate pair sits at a cut; then the remaining
// 75,712 with the closing brace, flagged as last. Replies to the earlier parts are ignored,
// failures included. listen wraps each callback anew, so one function registered twice runs twice
// and is removed separately.
inline constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  if (window.halvorstine) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvorstine;
  const listeners = new Map();

  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  // An answer as the program writes it: {"ok": value}, {"error": text},
  // {"ref": reference} for a large value that waits to be fetched, or
  // {"parts": [reference, ...]} for a long list that waits in parts.
  function settle(answer) {
    const parsed = JSON.parse(answer);
    if (has(parsed, "parts")) return wholeList(partsOf(parsed));
    if (has(parsed, "error")) throw new Error(parsed.error);
    if (has(parsed, "ref")) return fetchAnswer(parsed.ref);
    return parsed.ok;
  }

  // An answer as a list in parts: {count, part(i)}, where part(i) fetches
  // the i-th part (once) and resolves with its elements. A short answer is
  // its one part.
  function partsOf(parsed) {
    if (has(parsed, "error")) throw new Error(parsed.error);
    if (has(parsed, "parts")) {
      const refs = parsed.parts;
      if (!Array.isArray(refs) || refs.length === 0 || !refs.every((r) => typeof r === "string"))
        throw new Error("invoke: malformed answer");
      const taken = refs.map(() => false);
      const part = (i) => {
        if (!Number.isInteger(i) || i < 0 || i >= refs.length || taken[i])
          return Promise.reject(new Error("invoke: no such part of the answer"));
        taken[i] = true;
        return fetchAnswer(refs[i]).then((list) => {
          if (!Array.isArray(list)) throw new Error("invoke: malformed answer");
          return list;
        });
      };
      return Object.freeze({ count: refs.length, part });
    }
    let whole = has(parsed, "ref") ? () => fetchAnswer(parsed.ref) : () => Promise.resolve(parsed.ok);
    const part = (i) => {
      if (i !== 0 || !whole) return Promise.reject(new Error("invoke: no such part of the answer"));
      const fetchIt = whole;
      whole = null;
      return fetchIt();
    };
    return Object.freeze({ count: 1, part });
  }

  // The whole list, its parts fetched one after the other: each is parsed in
  // a task of its own, with turns for the page between them.
  async function wholeList(parts) {
    let all = [];
    for (let i = 0; i < parts.count; i++) all = all.concat(await parts.part(i));
    return all;
  }

  // A call in one message; `read` makes the page's value of the answer.
  function post(text, read = settle) {
    if (!channel) return Promise.reject(new Error("invoke: no bridge to the program"));
    return channel.postMessage(text).then(read);
  }

  function callText(command, args) {
    if (typeof command !== "string") throw new Error("invoke: the command name must be a text");
    try {
      return JSON.stringify({ cmd: command, args: args === undefined ? {} : args });
    } catch (e) {
      throw new Error("invoke: arguments are not JSON: " + e.message);
    }
  }

  // A command whose answer is a list, as {count, part(i)}: a long list
  // comes in parts that the page may fetch in any order it likes (the
  // newest records first), each one once.
  function invokeList(command, args) {
    return call(command, args, (answer) => partsOf(JSON.parse(answer)));
  }

  // A part of a long call goes as the body of a request to the app's own
  // scheme: its text never passes through the window's script engine, which
  // took tens of milliseconds of the window's main thread for each part.
  function postPart(body) {
    return fetch("app://localhost/__call", {method: "POST", body, cache: "no-store"}).then(
      (response) => response.text(),
      () => { throw new Error("invoke: the call could not be sent"); }).then(settle);
  }

  // A large answer waits in the program under a reference and comes as the
  // body of a request to the app's own scheme, once.
  function fetchAnswer(reference) {
    return fetch("app://localhost/__answer/" + encodeURIComponent(reference), {cache: "no-store"}).then(
      (response) => {
        if (!response.ok) throw new Error("invoke: the answer could not be fetched");
        return response.json();
      },
      () => { throw new Error("invoke: the answer could not be fetched"); });
  }

  function invoke(command, args) {
    return call(command, args);
  }

  // A command and its arguments in one message; arguments that cannot be
  // written reject the call instead of throwing at the caller.
  function call(command, args, read) {
    let text;
    try {
      text = callText(command, args);
    } catch (e) {
      return Promise.reject(e);
    }
    return post(text, read);
  }

  // Arguments the page has already written as JSON text (a long history) go
  // out as they are instead of being built and written again here: one text,
  // or a list of texts that together are the arguments; a piece may also be
  // the text's UTF-8 bytes (a Uint8Array), which the page keeps in half the
  // memory of a text. A call longer than a part goes in parts, one request
  // each, with a turn for the page between two of them (one message of tens
  // of megabytes holds the page for seconds). The program reads the whole
  // call as strictly as any other.
  const PART_LENGTH = 256 * 1024;  // UTF-16 units of a text, or bytes
  let lastLongCall = Math.floor(Math.random() * 1e12);  // not reused by the next page
  const isBytes = (p) => p instanceof Uint8Array;

  function invokeJson(command, argsJson) {
    if (typeof command !== "string") return Promise.reject(new Error("invoke: the command name must be a text"));
    const pieces = typeof argsJson === "string" ? [argsJson] : argsJson;
    if (!Array.isArray(pieces) || !pieces.every((p) => typeof p === "string" || isBytes(p)))
      return Promise.reject(new Error("invoke: the arguments must be JSON text"));
    const all = ['{"cmd":' + JSON.stringify(command) + ',"args":', ...pieces, "}"];
    let length = 0;
    for (const p of all) length += p.length;
    if (length <= PART_LENGTH) {
      const decoder = new TextDecoder();
      return post(all.map((p) => (isBytes(p) ? decoder.decode(p) : p)).join(""));
    }
    return postInParts(++lastLongCall, all);
  }

  // Each part is written as UTF-8 just before it is posted, into one buffer
  // that the parts of a call share, so that no step of a long call takes much
  // longer than one part and no part leaves a copy of its text behind: a
  // text joined or prefixed here would be a new string of the part's length
  // for each part of each save, all of it garbage the page's heap has to
  // grow for. The page has a turn while the window takes each part, and the
  // next part is written only once the window answered the last one (the
  // body was taken by then). A text that fits a part is not cut: the page
  // hands over texts of about a part's length, which then go out as they
  // are. The program receives the same bytes as from a text body.
  const encoder = new TextEncoder();
  const HEAD_LENGTH = 32;  // "\x1e", the call's number, the flag and the line end
  // A UTF-16 unit takes at most 3 bytes of UTF-8 (a pair takes 4).
  const PART_BYTES = HEAD_LENGTH + 3 * (PART_LENGTH + 2);
  const isHigh = (code) => code >= 0xd800 && code <= 0xdbff;

  async function postInParts(id, pieces) {
    const buffer = new Uint8Array(PART_BYTES);
    let length = HEAD_LENGTH;  // the head is written in front of the text once the part is complete
    let batched = 0;
    // A text that ends in the first half of a pair: that half waits for the
    // next text of the part, which starts with the other half (texts that
    // are joined keep their pairs whole).
    let half = "";
    const write = (text) => {
      length += encoder.encodeInto(text, buffer.subarray(length)).written;
    };
    const add = (text) => {
      batched += text.length;
      if (isBytes(text)) {
        write(half);
        half = "";
        buffer.set(text, length);
        length += text.length;
        return;
      }
      if (half && text.length > 0) {
        if (isHigh(text.charCodeAt(0))) {
          write(half);  // a half alone, as in a joined text
        } else {
          write(half + text[0]);
          text = text.slice(1);
        }
        half = "";
      }
      if (text.length > 0 && isHigh(text.charCodeAt(text.length - 1))) {
        half = text.slice(-1);
        text = text.slice(0, -1);
      }
      write(text);
    };
    const postBatch = async (last) => {
      write(half);
      half = "";
      const head = encoder.encode("\x1e" + id + (last ? " .\n" : " +\n"));
      const from = HEAD_LENGTH - head.length;
      buffer.set(head, from);
      const body = buffer.subarray(from, length);
      length = HEAD_LENGTH;
      batched = 0;
      if (last) return postPart(body);
      // The next part goes once the window has taken this one: parts that
      // queued up in the window would be taken one after the other with no
      // turn for its input between them. The last part's answer tells how
      // the call went.
      await postPart(body).catch(() => {});
    };
    for (let piece of pieces) {
      if (batched > 0 && batched + piece.length > PART_LENGTH) await postBatch(false);
      while (piece.length > PART_LENGTH) {
        // Never between the two halves of a surrogate pair: a pair that
        // would end a part starts the next one. Bytes are joined again as
        // they are, wherever they are cut.
        let cut = PART_LENGTH;
        if (isBytes(piece)) {
          add(piece.subarray(0, cut));
          piece = piece.subarray(cut);
          await postBatch(false);
          continue;
        }
        if (isHigh(piece.charCodeAt(cut - 1))) cut -= 1;
        add(piece.slice(0, cut));
        piece = piece.slice(cut);
        await postBatch(false);
      }
      add(piece);
    }
    return postBatch(true);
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

  Object.defineProperty(window, "halvorstine", { value: Object.freeze({ invoke, invokeJson, invokeList, listen }) });
  Object.defineProperty(window, "__halvorstineDeliver", { value: deliver });
})();)JS";

// Run by the program once the first page has loaded: resolves with the Unix
// time in milliseconds of the page's first contentful paint, the frame in
// which text or an image first showed; the load may end before that frame.
// Only an engine without paint timing gets the frame after the next instead.
inline constexpr const char* kFirstPaintScript = R"JS(
  const at = (entry) => performance.timeOrigin + entry.startTime;
  const seen = performance.getEntriesByName("first-contentful-paint")[0];
  if (seen) return at(seen);
  if ((PerformanceObserver.supportedEntryTypes || []).includes("paint")) {
    return await new Promise((resolve) => {
      const observer = new PerformanceObserver((list) => {
        const entry = list.getEntriesByName("first-contentful-paint")[0];
        if (!entry) return;
        observer.disconnect();
        resolve(at(entry));
      });
      observer.observe({type: "paint", buffered: true});
    });
  }
  return await new Promise((resolve) =>
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()))));
)JS";

}  // namespace halvorstine::webview
