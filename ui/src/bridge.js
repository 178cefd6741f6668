// The page's only road to the native side, and the page-wide helpers built on it: toasts, the
// confirmation dialog, the dialog closing rules and the title bar's window buttons.
import { byId, errorText, setText, svgShape } from "./dom.js";
import { updateFilm } from "./footage.js";
import { stopReleaseMedia } from "./release-notes.js";
import { launchState, page } from "./state.js";

export const PREVIEW_REFUSAL = "Open the desktop launcher to use this feature.";
const TOAST_MS = 6500;

let shell = null;
let toastTimer = null;
let confirmAction = null;

// Decided once at start; a bridge injected later is ignored.
export function detectBridge() {
  const candidate = window.__QUORVANTA_SHELL__;
  page.bridgePresent = typeof candidate?.invoke === "function";
  shell = page.bridgePresent ? candidate : null;
  return page.bridgePresent;
}

export function invokeCommand(command, args = {}) {
  if (!shell) return Promise.reject(PREVIEW_REFUSAL);
  try {
    return shell.invoke(command, args);
  } catch (error) {
    return Promise.reject(errorText(error));
  }
}

export function currentWindow() {
  return shell?.window;
}

export function showToast(message) {
  const toast = byId("toast");
  const settings = byId("settings");
  const home = settings?.open ? settings : document.querySelector(".shell");
  if (toast.parentElement !== home || home.lastElementChild !== toast) home.append(toast);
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

export function askConfirm(question, explanation, acceptLabel, action) {
  const dialog = byId("confirm");
  if (dialog.open) return;
  setText(byId("question"), question);
  setText(byId("explanation"), explanation);
  setText(byId("accept"), acceptLabel);
  confirmAction = action;
  dialog.showModal();
  updateFilm();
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
  if (dialog.id === "settings") {
    const toast = byId("toast");
    if (dialog.contains(toast)) document.querySelector(".shell").append(toast);
  }
  if (dialog.id === "releases") stopReleaseMedia();
  if (dialog.id === "confirm") confirmAction = null;
  updateFilm();
}

export function installDialogRules() {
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

const RESTORE_ICON = [
  ["path", { d: "M6 3h7v7M6 3v3m4 4h3" }],
  ["rect", { x: "3", y: "6", width: "7", height: "7" }],
];
const MAXIMIZE_ICON = [["rect", { x: "3", y: "3", width: "10", height: "10" }]];

function maximizeButton() {
  return document.querySelector('[data-window="maximize"]');
}

export async function syncMaximizeButton(win) {
  if (typeof win?.isMaximized !== "function") return;
  const maximized = (await win.isMaximized()) === true;
  const button = maximizeButton();
  const icon = button.querySelector("svg");
  const label = maximized ? "Restore window" : "Maximize";
  if (button.getAttribute("aria-label") === label && icon.dataset.state === label) return;
  button.setAttribute("aria-label", label);
  icon.dataset.state = label;
  icon.replaceChildren(...(maximized ? RESTORE_ICON : MAXIMIZE_ICON).map(([tag, attrs]) => svgShape(tag, attrs)));
}

async function windowCall(call) {
  try {
    await call(currentWindow());
  } catch (error) {
    showToast(errorText(error));
  }
}

function closeLauncher() {
  const explanation = launchState.busy
    ? "An operation is in progress. Closing may interrupt it."
    : "Exit QuorVanta Launcher?";
  askConfirm("Close launcher?", explanation, "Close launcher", () => windowCall((win) => win.close()));
}

const WINDOW_ACTIONS = {
  minimize: () => windowCall((win) => win.minimize()),
  maximize: () =>
    windowCall(async (win) => {
      await win.toggleMaximize();
      await syncMaximizeButton(win);
    }),
  close: closeLauncher,
};

export function installWindowButtons() {
  for (const button of document.querySelectorAll("[data-window]")) {
    button.addEventListener("click", () => {
      if (!page.bridgePresent) return;
      WINDOW_ACTIONS[button.dataset.window]?.();
    });
  }
}
