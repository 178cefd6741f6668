// The title bar's window buttons (minimize, maximize or restore, close) and the maximize button
// that follows the window's state.
import { currentWindow, errorText } from "../base/bridge.js";
import { svgShape } from "../base/dom.js";
import { launchState, page } from "../base/state.js";
import { askConfirm, showToast } from "../shared/page-helpers.js";

const RESIZE_SETTLE_MS = 80;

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

// Shows the window's state at start and keeps following it: 80 ms after the last of a burst of
// resize events, the maximize button asks again.
export async function followWindow() {
  try {
    const win = currentWindow();
    await syncMaximizeButton(win);
    if (typeof win.onResized === "function") {
      let settle = null;
      await win.onResized(() => {
        clearTimeout(settle);
        settle = setTimeout(() => syncMaximizeButton(win).catch(() => {}), RESIZE_SETTLE_MS);
      });
    }
  } catch {
    // The maximize button keeps what it shows; the start goes on.
  }
}
