// The page-wide helpers every feature may use: the transient message (toast), the confirmation
// dialog and the closing rules of all dialogs. What they must tell the features (a dialog now
// covers the background film or no longer does; the release notes dialog has closed) goes
// through the hooks main.js hands to installDialogRules.
import { byId, setText } from "../base/dom.js";

const TOAST_MS = 6500;

let toastTimer = null;
let confirmAction = null;
const hooks = { coverChanged: () => {}, releasesClosed: () => {} };

// When each dialog last opened, counted up: the browser stacks modal dialogs in the order they
// open, so the open dialog with the highest count is the one on top. Filled from the dialogs' own
// `open` attribute, whoever opens them.
const openedAt = new Map();
let openCount = 0;
let openWatch = null;
let afterQuestionAction = null;

function noteOpenings(records) {
  for (const record of records) {
    if (record.target.open) openedAt.set(record.target, ++openCount);
  }
}

function watchOpenings() {
  openWatch = new MutationObserver(noteOpenings);
  for (const dialog of document.querySelectorAll("dialog")) {
    openWatch.observe(dialog, { attributes: true, attributeFilter: ["open"] });
  }
}

// The open dialog on top of all others, or null.
function topDialog() {
  // Openings of this very task are not delivered to the observer yet.
  if (openWatch) noteOpenings(openWatch.takeRecords());
  let top = null;
  for (const dialog of document.querySelectorAll("dialog[open]")) {
    if (top === null || (openedAt.get(dialog) ?? 0) >= (openedAt.get(top) ?? 0)) top = dialog;
  }
  return top;
}

// The toast stands inside the dialog on top, so that it is drawn above that dialog and every
// backdrop, readable; without an open dialog it stands at the end of the page shell.
function placeToast(toast) {
  const home = topDialog() ?? document.querySelector(".shell");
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

// Runs the action now, or once the confirmation dialog has closed while a question is open, so
// that nothing the page opens by itself covers a question the pilot is answering. One action
// waits at a time; a newer one replaces it.
export function afterQuestion(action) {
  if (!byId("confirm").open) {
    action();
    return;
  }
  afterQuestionAction = action;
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
  coverChanged();
  if (dialog.id === "confirm") {
    confirmAction = null;
    const waiting = afterQuestionAction;
    afterQuestionAction = null;
    waiting?.();
  }
}

// connections: coverChanged, run after a dialog opens or closes; releasesClosed, run when the
// release notes dialog has closed.
export function installDialogRules(connections) {
  Object.assign(hooks, connections);
  watchOpenings();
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
