// Keeps every packet handed to the page, as the companion page's receiver is handed them.
window.received = [];
window.receiveNative = (packet) => {
  window.received.push(packet);
  if (packet.throw) throw new TypeError("the page threw");
};
