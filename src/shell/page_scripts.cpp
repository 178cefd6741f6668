/*
 * Holds the JavaScript that gives the page its API and puts the process's token into it. A page
 * call becomes a JSON message carrying the token, and its reply is unwrapped into a value or a
 * thrown error. The API script has to run before the updater script, which extends the object the
 * first one defines and does nothing without it.
 */
#include "shell/page_scripts.hpp"

namespace page_scripts {

// The script stops early if the message handler is missing or the API already exists, so running
// it twice in a document changes nothing. A missing value arrives as null, and errors are thrown
// as plain strings, not Error objects. A listener is stored only once the reply has brought its
// id, so events before that do not reach it. The API object is sealed with updater set to null
// because sealing forbids new properties but still lets an existing one change its value.
std::string shell_api() {
  // Every call is one message with reply; the reply is the envelope {"ok":…,"value"|"error":…}.
  // The originals of the functions used are taken before any page script runs.
  return R"js((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvanta;
  if (!handler || window.__QUORVANTA_SHELL__) return;
  const token = "@SHELL_TOKEN@";
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;

  // Names with a colon ("window:minimize") are the shell's own operations, the rest the launcher's.
  async function invoke(name, args) {
    const message = { token, name: String(name), args: args ?? {} };
    const reply = parse(await post(stringify(message)));
    if (reply.ok) return reply.value === undefined ? null : reply.value;
    throw String(reply.error);
  }
  const operation = (name, args) => invoke(name, args);

  const listeners = new Map();
  Object.defineProperty(window, "__QUORVANTA_SHELL_EVENT__", {
    value: (event, payload) => {
      const callbacks = listeners.get(event);
      if (!callbacks) return;
      for (const callback of callbacks.values()) {
        try { callback(payload); } catch (error) { console.error(error); }
      }
    },
  });
  async function listen(event, callback) {
    const id = await operation("event:listen", { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return async () => {
      listeners.get(event)?.delete(id);
      await operation("event:unlisten", { event, id });
    };
  }

  // A primary press on an element that itself carries the attribute moves the window; the second
  // press of a double click toggles maximize instead.
  window.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute("data-shell-drag-region")) return;
    event.preventDefault();
    const name = event.detail === 2 ? "window:internal_toggle_maximize" : "window:start_dragging";
    operation(name).catch((error) => console.error(error));
  }, true);

  const currentWindow = freeze({
    minimize: () => operation("window:minimize"),
    toggleMaximize: () => operation("window:toggle_maximize"),
    isMaximized: () => operation("window:is_maximized"),
    close: () => operation("window:close"),
    onResized: (callback) => listen("resized", callback),
  });
  Object.defineProperty(window, "__QUORVANTA_SHELL__", {
    value: Object.seal({ invoke, window: currentWindow, updater: null }),
    enumerable: true,
  });
})();
)js";
}

// Fills the updater slot that the sealed API object reserves, and leaves it alone if it is already
// set. Calls go through the API's invoke, which adds the token, so this text has no placeholder:
// downloadAndInstall, for example, sends "updater:download_and_install".
std::string updater_api() {
  // The facility's page calls; the permission authority grants the page none of them, so they
  // reject. Launcher updates go through the launcher's own commands.
  return R"js((() => {
  "use strict";
  const shell = window.__QUORVANTA_SHELL__;
  if (!shell || shell.updater) return;
  const call = (name) => (args) => shell.invoke("updater:" + name, args ?? {});
  Object.defineProperty(shell, "updater", {
    value: Object.freeze({
      check: call("check"),
      download: call("download"),
      install: call("install"),
      downloadAndInstall: call("download_and_install"),
    }),
  });
})();
)js";
}

std::string with_token(std::string script, std::string_view token) {
  // The search resumes where the token was just inserted, so the token must not contain the
  // placeholder, or the loop would keep finding it. The token lands inside a quoted JavaScript
  // string, so it must not hold quotes, backslashes or line breaks either.
  for (auto at = script.find(kTokenPlaceholder); at != std::string::npos;
       at = script.find(kTokenPlaceholder, at))
    script.replace(at, kTokenPlaceholder.size(), token);
  return script;
}

}  // namespace page_scripts
