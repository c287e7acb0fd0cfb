// Tries to leave the page for the same server by another name and for
// another port; both must be turned down, so this page's loadId stays.
const stats = { loadId: Math.random().toString(36).slice(2) };
const post = (action, value) =>
  window.webkit.messageHandlers.native.postMessage(value === undefined ? { action } : { action, value });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
window.receiveNative = () => {};
post("ready");
setInterval(() => post("visualStats", Object.assign({}, stats)), 200);

(async () => {
  await sleep(500);
  const other = Number(location.port) === 1 ? 2 : 1;
  for (const target of [`http://localhost:${location.port}/`, `http://127.0.0.1:${other}/`]) {
    location.assign(target);
    await sleep(500);
  }
  stats.navigationsTried = true;
  await sleep(1000);
  stats.settled = true;
})();
