// Added beside the real companion page by standing_cost.py: takes the
// application through the phases of cost_plan.js as a user would, and counts
// what the page receives and draws in each. The counts ride on every
// "visualStats" the page sends anyway, so the status record always carries
// them and the driver adds no messages of its own beyond one a phase change.
import { plan } from './cost_plan.js';

// The handler's own postMessage cannot be replaced, but window.webkit can,
// and the page looks the handler up there on every message.
const handler = window.webkit.messageHandlers.native;
const bench = { phase: 'starting', results: {} };
const native = {
  postMessage(message) {
    if (message && message.action === 'visualStats') {
      message = { action: 'visualStats', value: Object.assign({}, message.value, { bench }) };
    }
    return handler.postMessage(message);
  },
};
Object.defineProperty(window, 'webkit', { value: { messageHandlers: { native } }, configurable: true });
const post = (action) => native.postMessage({ action });
const report = () => post('visualStats');

let packets = 0;
const receive = window.receiveNative;
window.receiveNative = (packet) => {
  packets += 1;
  return receive(packet);
};
const frames = () => window.companionState().framesDrawn;
const sleep = (seconds) => new Promise((resolve) => setTimeout(resolve, seconds * 1000));

let listening = false;
function enter(phase) {
  const wantsListening = phase !== 'idle';
  if (wantsListening !== listening) post(wantsListening ? 'start' : 'stop');
  listening = wantsListening;
  if (phase === 'expanded') post('expand');
  else if (phase === 'hidden') post('hide');
  else post('collapse');
}

async function artworkOrTimeout(seconds) {
  const until = performance.now() + seconds * 1000;
  while (performance.now() < until && !document.getElementById('artwork')?.classList.contains('shown')) {
    await sleep(0.25);
  }
}

(async () => {
  post('expand');
  post('connectMusic');
  post('start');
  listening = true;
  await artworkOrTimeout(plan.connectSeconds);
  for (const phase of plan.phases) {
    // Marked before the change: the change itself makes Velmora write its
    // status record, which then shows the mark at once.
    bench.phase = 'settling ' + phase;
    report();
    enter(phase);
    await sleep(plan.settleSeconds);
    const since = { at: performance.now(), packets, frames: frames() };
    bench.phase = phase;
    report();
    await sleep(plan.seconds);
    bench.results[phase] = {
      seconds: (performance.now() - since.at) / 1000,
      packets: packets - since.packets,
      frames: frames() - since.frames,
    };
    // The bench sees a phase begin only when a status record shows it, and
    // measures its window from then: the state is held a little longer.
    bench.phase = phase + ' ended';
    report();
    await sleep(plan.graceSeconds);
  }
  bench.phase = 'done';
  report();
  // A change, so that a status record carries the last counts at once.
  post('collapse');
})();
