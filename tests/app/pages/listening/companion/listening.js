// Starts listening, changes one preference once the capture runs, and says
// so through "visualStats".
const stats = {};
let asked = false;
const post = (action, value) =>
  window.webkit.messageHandlers.native.postMessage(value === undefined ? { action } : { action, value });
window.receiveNative = (packet) => {
  const audio = packet.audio || {};
  const app = packet.app || {};
  stats.audioState = audio.state;
  if (!asked && !app.captureBusy && audio.state && audio.state !== "stopped") {
    asked = true;
    post("preference", { key: "capsuleOpacity", value: 0.42 });
    stats.preferenceSent = true;
  }
};
post("ready");
post("start");
setInterval(() => post("visualStats", Object.assign({}, stats)), 200);
