// Takes state packets as the companion page does, keeping only the newest.
window.receiveNative = (packet) => { window.lastPacket = packet; };
window.webkit.messageHandlers.native.postMessage({action: "ready"});
