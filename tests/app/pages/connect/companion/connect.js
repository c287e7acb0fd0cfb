// Asks for Music twice in a row on the first packet, then reports every
// state the music packet went through, in order, through "visualStats".
const states = [];
let asked = false;
const post = (action, value) =>
  window.webkit.messageHandlers.native.postMessage(value === undefined ? { action } : { action, value });
window.receiveNative = (packet) => {
  const state = (packet.music || {}).state;
  if (state !== undefined && states[states.length - 1] !== state) states.push(state);
  if (!asked) {
    asked = true;
    post("connectMusic");
    post("connectMusic");
  }
};
post("ready");
setInterval(() => post("visualStats", { musicStates: states.slice() }), 200);
