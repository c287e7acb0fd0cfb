// Every frame that loads this says where it is, as the companion page says "ready".
window.webkit.messageHandlers.native.postMessage({action: "ready", top: window === window.top, href: location.href});
