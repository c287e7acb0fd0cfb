document.addEventListener("mousedown", (e) =>
    window.webkit.messageHandlers.native.postMessage({action: "mousedown", x: e.clientX, y: e.clientY}), true);
window.addEventListener("load", () => window.webkit.messageHandlers.native.postMessage({action: "ready"}));
document.addEventListener("click", (e) =>
    window.webkit.messageHandlers.native.postMessage({action: "click", target: e.target.id}), true);
