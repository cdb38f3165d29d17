#include "page_scripts.h"

namespace fenmarlo::shell {

std::string bridge_script(std::string_view token) {
    // Everything the script uses is taken at document start, so a later change of
    // a global (JSON.stringify, the handler object) cannot reach the token.
    std::string script = R"js((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.)js";
    script += bridge_handler_name;
    script += R"js(;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const token = ")js";
    script += token;
    script += R"js(";
  // An answer too large for one reply comes as { answer, parts }: its parts are
  // taken one after the other and put together.
  const whole = async (answer) => {
    if (typeof answer === "string") return answer;
    const parts = [];
    for (let index = 0; index < answer.parts; index++) parts.push(await post(stringify({ token, take: answer.answer, index })));
    return parts.join("");
  };
  const bridge = Object.freeze({
    invoke(cmd, argsJson) {
      return post(stringify({ token, cmd: String(cmd), args: String(argsJson) })).then(whole);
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

std::string link_click_script() {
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
