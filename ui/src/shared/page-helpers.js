// The page-wide helpers every feature may use: the transient message (toast), the confirmation
// dialog and the closing rules of all dialogs. What they must tell the features (a dialog now
// covers the background film or no longer does; the release notes dialog has closed) goes
// through the hooks main.js hands to installDialogRules.
import { byId, setText } from "../base/dom.js";

const TOAST_MS = 6500;

let toastTimer = null;
let confirmAction = null;
const hooks = { coverChanged: () => {}, releasesClosed: () => {} };

// Dialogs in the order in which one may open over another: a centred dialog opens over a
// workspace dialog (the chart over the release notes, a confirmation over the settings).
const DIALOGS_TOP_FIRST = ["confirm", "performance-chart", "realm-panel", "releases", "settings"];

// The toast stands inside the topmost open dialog, so that it is drawn above that dialog and its
// backdrop, readable; without an open dialog it stands at the end of the page shell.
function placeToast(toast) {
  const dialog = DIALOGS_TOP_FIRST.map((id) => byId(id)).find((element) => element?.open);
  const home = dialog ?? document.querySelector(".shell");
  if (toast.parentElement !== home || home.lastElementChild !== toast) home.append(toast);
}

export function showToast(message) {
  const toast = byId("toast");
  placeToast(toast);
  toast.textContent = String(message);
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
  }, TOAST_MS);
}

// Hides the toast only while it still shows this very text; its hide timer keeps running.
export function hideToastShowing(text) {
  const toast = byId("toast");
  if (!toast.hidden && toast.textContent === text) toast.hidden = true;
}

// Run after a dialog or an overlay opens or closes: the background film pauses under them.
export function coverChanged() {
  hooks.coverChanged();
}

export function askConfirm(question, explanation, acceptLabel, action) {
  const dialog = byId("confirm");
  if (dialog.open) return;
  setText(byId("question"), question);
  setText(byId("explanation"), explanation);
  setText(byId("accept"), acceptLabel);
  confirmAction = action;
  dialog.showModal();
  coverChanged();
}

function acceptConfirm() {
  const action = confirmAction;
  confirmAction = null;
  byId("confirm").close();
  if (action) Promise.resolve().then(action).catch(() => {});
}

function outsideBox(dialog, event) {
  const box = dialog.getBoundingClientRect();
  return event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
}

function afterDialogClosed(dialog) {
  if (dialog.open) return;
  if (dialog.id === "realm-panel") byId("switch-realm")?.setAttribute("aria-expanded", "false");
  const toast = byId("toast");
  if (dialog.contains(toast)) placeToast(toast);
  if (dialog.id === "releases") hooks.releasesClosed();
  if (dialog.id === "confirm") confirmAction = null;
  coverChanged();
}

// connections: coverChanged, run after a dialog opens or closes; releasesClosed, run when the
// release notes dialog has closed.
export function installDialogRules(connections) {
  Object.assign(hooks, connections);
  for (const button of document.querySelectorAll("[data-dismiss]")) {
    button.addEventListener("click", () => button.closest("dialog")?.close());
  }
  for (const dialog of document.querySelectorAll("dialog")) {
    dialog.addEventListener("click", (event) => {
      if (event.target === dialog && outsideBox(dialog, event)) dialog.close();
    });
    dialog.addEventListener("close", () => afterDialogClosed(dialog));
  }
  byId("accept").addEventListener("click", acceptConfirm);
}
