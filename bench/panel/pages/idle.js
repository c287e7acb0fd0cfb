window.addEventListener("load", () => window.webkit.messageHandlers.native.postMessage({action: "ready"}));
