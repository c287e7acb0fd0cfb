// Stands in for the companion page: several assets fetched at once (a style
// sheet, a picture, a module and the four it imports), and a report of which
// of them arrived, under a name of this load's own.
import { part as first } from "./first.js";
import { part as second } from "./second.js";
import { part as third } from "./third.js";
import { part as fourth } from "./fourth.js";

const loadId = Math.random().toString(36).slice(2);
const post = (action, value) =>
  window.webkit.messageHandlers.native.postMessage(value === undefined ? { action } : { action, value });
window.receiveNative = () => {};

const picture = document.getElementById("picture");
const pictured = await new Promise((resolve) => {
  if (picture.complete) resolve(picture.naturalWidth > 0);
  picture.addEventListener("load", () => resolve(true));
  picture.addEventListener("error", () => resolve(false));
});
const report = {
  loadId,
  modules: [first, second, third, fourth].join(","),
  styled: getComputedStyle(document.body).getPropertyValue("--styled").trim() === "yes",
  pictured,
};
post("ready");
setInterval(() => post("visualStats", report), 250);
