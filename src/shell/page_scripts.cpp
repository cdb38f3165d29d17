/*
 * Builds the JavaScript added to pages: a bridge for an isolated script world, a page-side bridge
 * and a link-click handler. Page code calls window.__FENMARLO__.invoke, which dispatches a custom
 * event on the window. The bridge world hears it, posts the call with the launch token to the
 * native message handler, and dispatches the answer back as another event tagged with the call's
 * id. Each script is assembled by splicing names and the token between raw string pieces.
 */
#include "page_scripts.h"

namespace fenmarlo::shell {

namespace {

// The DOM events on the window that carry a call from the page's world to the
// bridge's and its answer back: the two worlds share nothing else.
constexpr std::string_view bridge_call_event = "fenmarlo-call";
// Both scripts splice in these same two constants, so each side listens for exactly the event name
// the other dispatches.
constexpr std::string_view bridge_answer_event = "fenmarlo-answer";

} // namespace

// The token is placed between double quotes in both the script and each envelope without escaping,
// so it must hold no quote, backslash or line break.
std::string bridge_script(std::string_view token)
{
    // Runs in a script world of its own, whose objects and prototypes page script
    // cannot reach, and still takes everything it uses at the start; the
    // envelope is written out by hand, so no toJSON and no stringify of anybody's
    // is asked for it. Only strings cross to the page's world.
    std::string script = R"js((() => {
  "use strict";
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.)js";
    script += bridge_handler_name;
    // Every builtin is captured before any later change can reach it. A reply that is not a string
    // is read as {answer, parts}. Its parts are fetched by index with take envelopes, each awaited
    // before the next is asked for, so indices go 0, 1, 2 in order and are joined with no
    // separator.
    script += R"js(;
  const post = handler.postMessage.bind(handler);
  const quote = JSON.stringify;
  const apply = Reflect.apply;
  const { indexOf, slice } = String.prototype;
  const join = Array.prototype.join;
  const ErrorType = Error;
  const Event = CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Text = String;
  const token = ")js";
    script += token;
    script += R"js(";
  // quote() is only ever given strings, for which it consults nothing.
  const callEnvelope = (cmd, args) => '{"token":"' + token + '","cmd":' + quote(cmd) + ',"args":' + quote(args) + "}";
  const partEnvelope = (answer, index) => '{"token":"' + token + '","take":' + answer + ',"index":' + index + "}";
  // An answer too large for one reply comes as { answer, parts }: its parts are
  // taken one after the other and put together.
  const whole = async (answer) => {
    if (typeof answer === "string") return answer;
    const parts = [];
    for (let index = 0; index < answer.parts; index++) parts[index] = await post(partEnvelope(answer.answer, index));
    return apply(join, parts, [""]);
  };
  const call = async (cmd, args) => whole(await post(callEnvelope(cmd, args)));
  // "<id> <length of the command> <command><args>" from the page's world; the
  // answer goes back as "<id>+<answer>" or "<id>-<error text>".
  const answer = (id, text) => apply(dispatch, window, [new Event(")js";
    script += bridge_answer_event;
    script += R"js(", { detail: id + text })]);
  window.addEventListener(")js";
    script += bridge_call_event;
    // The length prefix splits command from args without a delimiter the args could contain. For
    // "7 22 plugin:opener|open_url{...}": first is 1 and second is 4, so id is "7" and cmd is the
    // 22 characters from 5. The rest is args. An empty id (first < 1) or a missing second space
    // drops the request unanswered.
    script += R"js(", (event) => {
    const request = event.detail;
    if (typeof request !== "string") return;
    const first = apply(indexOf, request, [" "]);
    const second = apply(indexOf, request, [" ", first + 1]);
    if (first < 1 || second < 0) return;
    const id = apply(slice, request, [0, first]);
    const length = +apply(slice, request, [first + 1, second]);
    const cmd = apply(slice, request, [second + 1, second + 1 + length]);
    const args = apply(slice, request, [second + 1 + length]);
    call(cmd, args).then(
      (text) => answer(id, "+" + text),
      (error) => answer(id, "-" + (error instanceof ErrorType ? error.message : Text(error))),
    );
  }, true);
})();
)js";
    return script;
}

// waiting maps each call's id to its resolve and reject pair. It has no prototype, so no id can
// hit an inherited key. Ids are decimal counters, which the answer listener reads back as the
// leading digits.
std::string page_bridge_script()
{
    // The page's side holds no secret, but it too takes what it uses at the
    // start, so that page script that changes JSON, String or the prototypes
    // does not break the calls of the page's own code.
    std::string script = R"js((() => {
  "use strict";
  const Text = String;
  const PromiseType = Promise;
  const ErrorType = Error;
  const Event = CustomEvent;
  const apply = Reflect.apply;
  const slice = String.prototype.slice;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const waiting = Object.create(null);
  let lastId = 0;
  window.addEventListener(")js";
    script += bridge_answer_event;
    // For "7+null" the digits give id "7" and '+' resolves with "null"; '-' rejects with an Error.
    // An unknown id, one already answered, or any other sign after the digits is ignored.
    script += R"js(", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    let at = 0;
    while (at < text.length && text[at] >= "0" && text[at] <= "9") at++;
    const id = apply(slice, text, [0, at]);
    const call = waiting[id];
    if (call === undefined || (text[at] !== "+" && text[at] !== "-")) return;
    delete waiting[id];
    if (text[at] === "+") call[0](apply(slice, text, [at + 1]));
    else call[1](new ErrorType(apply(slice, text, [at + 1])));
  }, true);
  const bridge = Object.freeze({
    invoke(cmd, argsJson) {
      const command = Text(cmd);
      const args = Text(argsJson);
      const id = "" + ++lastId;
      const answer = new PromiseType((resolve, reject) => {
        waiting[id] = [resolve, reject];
      });
      apply(dispatch, window, [new Event(")js";
    script += bridge_call_event;
    // A null prototype on the event init keeps inherited fields out of it. takePart example: parts
    // of delivery 5 at index 0, 1 and 2, with last set on 2, return the joined text at 2 and null
    // before. An index 1 that does not match the delivery or the count gathered so far clears
    // everything and returns null.
    script += R"js(", { __proto__: null, detail: id + " " + command.length + " " + command + args })]);
      return answer;
    },
  });
  Object.defineProperty(window, "__FENMARLO__", { value: bridge, enumerable: false, configurable: false, writable: false });

  // The parts of one event's payload come in order. A part that does not follow
  // the one before (the start of its event went to an earlier document) drops
  // what was gathered, so only whole payloads reach the page.
  let delivery = null;
  let parts = [];
  const takePart = (id, index, text, last) => {
    if (index === 0) {
      delivery = id;
      parts = [];
    } else if (id !== delivery || index !== parts.length) {
      delivery = null;
      parts = [];
      return null;
    }
    parts.push(text);
    if (!last) return null;
    const whole = parts.length === 1 ? parts[0] : parts.join("");
    delivery = null;
    parts = [];
    return whole;
  };
  Object.defineProperty(window, "__fenmarloEventPart", { value: takePart, enumerable: false, configurable: false, writable: false });
})();
)js";
    return script;
}

// Listens in the bubble phase on the window and gives up if the page already prevented the
// default. Only links to another origin that would open a new tab are handed to the opener
// command; every other click is left to the browser. SVG links read href and target through
// baseVal.
std::string link_click_script()
{
    return R"js((() => {
  "use strict";
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  const linkOf = (event) => {
    for (const node of event.composedPath()) {
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) return node;
      if (typeof SVGAElement !== "undefined" && node instanceof SVGAElement) return node;
    }
    return null;
  };
  // Registered on the window so that it runs after every handler of the page.
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = linkOf(event);
    if (!link) return;
    const raw = link instanceof SVGElement ? link.href.baseVal : link.getAttribute("href");
    if (!raw) return;
    let url;
    try {
      url = new URL(raw, document.baseURI);
    } catch {
      return;
    }
    const target = link instanceof SVGElement ? link.target.baseVal : link.target;
    const newTab = target === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newTab || url.origin === window.location.origin || !schemes.has(url.protocol)) return;
    event.preventDefault();
    window.__FENMARLO__.invoke("plugin:opener|open_url", JSON.stringify({ url: url.href }))
      .catch((error) => console.error("Failed to open the link:", error.message));
  });
})();
)js";
}

} // namespace fenmarlo::shell
