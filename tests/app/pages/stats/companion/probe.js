// A stand-in for the companion page: counts the state packets it receives,
// reports the rates and the round trip through "visualStats", and has a
// frame of its own try to hide the capsule.
const loadId = Math.random().toString(36).slice(2);
let count = 0;
let last = null;
window.receiveNative = (packet) => {
  count += 1;
  last = packet;
};
const post = (action, value) =>
  window.webkit.messageHandlers.native.postMessage(value === undefined ? { action } : { action, value });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const stats = { loadId };

post("ready");
// With its idle motion on the sculpture moves without sound, so the packets
// come at the page's rate: 30 a second compact, 60 expanded. A page where
// nothing moves hears only what is new.
post("preference", { key: "baseMotion", value: true });
setInterval(() => {
  const report = Object.assign({ fps: 60 }, stats);
  if (last && typeof last.nativeTime === "number") report.nativeTime = last.nativeTime;
  post("visualStats", report);
}, 250);

(async () => {
  await sleep(1000);
  count = 0;
  await sleep(2000);
  stats.compactRate = count / 2;
  post("expand");
  await sleep(1000);
  count = 0;
  await sleep(2000);
  stats.expandedRate = count / 2;
  const frame = document.createElement("iframe");
  frame.src = "frame.html";
  frame.addEventListener("load", () => {
    setTimeout(() => {
      stats.frameDone = true;
    }, 500);
  });
  document.body.appendChild(frame);
})();
