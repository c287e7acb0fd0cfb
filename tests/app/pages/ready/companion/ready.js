// Says it is ready and leaves the rest to the shell's command line.
window.receiveNative = () => {};
window.webkit.messageHandlers.native.postMessage({ action: "ready" });
