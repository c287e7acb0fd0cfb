// Pins the music source to the player double, connects and listens, asks
// for the artwork as the companion page does (the presentation's candidate,
// its track key and revision, no faster than the shell accepts), and says
// through "visualStats" what came back, down to the picture's size and
// centre colour.
const stats = { asked: 0 };
let lastAsk = -Infinity;
let decoding = false;
const post = (action, value) =>
  window.webkit.messageHandlers.native.postMessage(value === undefined ? { action } : { action, value });

function measure(uri) {
  decoding = true;
  const img = new Image();
  img.onload = () => {
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    const centre = context.getImageData(img.naturalWidth >> 1, img.naturalHeight >> 1, 1, 1).data;
    stats.artworkPrefix = uri.slice(0, uri.indexOf(",") + 1);
    stats.artworkWidth = img.naturalWidth;
    stats.artworkHeight = img.naturalHeight;
    stats.artworkCentre = [centre[0], centre[1], centre[2]];
  };
  img.onerror = () => {
    stats.artworkUndecodable = true;
  };
  img.src = uri;
}

window.receiveNative = (packet) => {
  const music = packet.music || {};
  const presentation = music.presentation || {};
  const key = (presentation.metadata || {}).trackKey;
  stats.presentationState = presentation.state;
  stats.player = presentation.player;
  stats.title = music.title;
  stats.artworkDetail = music.artworkDetail;
  stats.audioDetail = (packet.audio || {}).detail;
  // An artwork is the current track's only under its track key.
  if (music.artworkTrackKey === key && typeof music.artwork === "string" && music.artwork) {
    if (!decoding) measure(music.artwork);
    return;
  }
  const images = Array.isArray(presentation.images) ? presentation.images : [];
  if (presentation.state !== "ready" || !key || !Number.isInteger(presentation.revision) || !images.length) return;
  if (music.artworkBusy === true || performance.now() - lastAsk < 4100) return;
  lastAsk = performance.now();
  stats.asked += 1;
  post("artwork", { index: 0, key, revision: presentation.revision });
};

post("ready");
post("preference", { key: "musicSource", value: "velmoradouble" });
post("connectMusic");
post("start");
setInterval(() => post("visualStats", Object.assign({}, stats)), 200);
