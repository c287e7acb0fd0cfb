// Drives the application through the phases the figures are taken in, and
// reports each packet's round trip: compact while listening, expanded, hidden.
// Every tenth packet is echoed at once, so the round trip is the bridge's
// own: built, evaluated, posted back and heard.
let received = 0;
let echo = null;
window.receiveNative = (packet) => {
  received += 1;
  if (received % 10 === 0 && typeof packet.nativeTime === "number") {
    echo = packet.nativeTime;
    post("visualStats", Object.assign({ nativeTime: echo }, stats));
  }
};
const post = (action, value) =>
  window.webkit.messageHandlers.native.postMessage(value === undefined ? { action } : { action, value });
const stats = { phase: "starting" };
post("ready");
setInterval(() => {
  const report = Object.assign({}, stats);
  if (echo !== null) report.echoed = echo;
  post("visualStats", report);
}, 100);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const phaseSeconds = Number(new URLSearchParams(location.search).get("phase") || 10);
(async () => {
  post("start");
  await sleep(3000);
  for (const [phase, action] of [["compact", null], ["expanded", "expand"], ["hidden", "hide"]]) {
    if (action) post(action);
    await sleep(1000);
    stats.phase = phase;
    await sleep(phaseSeconds * 1000);
  }
  stats.phase = "done";
})();
