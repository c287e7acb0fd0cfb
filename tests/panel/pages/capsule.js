// Says what the page sees, as the companion page would.
const post = (body) => window.webkit.messageHandlers.native.postMessage(body);
document.addEventListener("mousedown", (e) => post({action: "mousedown", x: e.clientX, y: e.clientY}), true);
window.addEventListener("keydown", (e) => post({action: "keydown", key: e.key}), true);
window.addEventListener("load", () => post({action: "ready"}));
