#pragma once

#include <string_view>

namespace qmv::shell {

// Injected before any page script as a user script, so the page's policy does
// not apply to it. It is the only way from the page to native code: every call
// is one JSON text through the "qmv" message handler, answered with
// {"ok": true, "value": …} or {"ok": false, "error": …}.
inline constexpr std::string_view kBridgeScript = R"js((function () {
  'use strict';
  if (window.__QMV_IPC__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qmv;
  const callbacks = new Map();
  let nextId = 1;
  const ipc = {
    invoke(cmd, args) {
      if (!port) return Promise.reject('The connection to the app is missing.');
      let text;
      try {
        text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (error) {
        return Promise.reject(String(error));
      }
      return port.postMessage(text).then((reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, data) {
      const fn = callbacks.get(id);
      if (fn) fn(data);
    },
  };
  Object.defineProperty(window, '__QMV_IPC__', {
    value: Object.freeze(ipc),
    writable: false,
    configurable: false,
  });
})();
)js";

}  // namespace qmv::shell
