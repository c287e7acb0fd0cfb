window.webkit.messageHandlers.native.postMessage({ action: "hide" });
