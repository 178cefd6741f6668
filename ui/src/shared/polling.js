// The page's clock: the snapshot poll and the realm service refresh, which every feature that
// starts an action uses. What a poll hands on goes through the connections main.js makes: each
// snapshot to the render pass, and the end of an operation to the launcher-update check.
import { errorText, invokeCommand } from "../base/bridge.js";
import { byId, setDisabled } from "../base/dom.js";
import { launchState, page } from "../base/state.js";
import { hideToastShowing, showToast } from "./page-helpers.js";

export const POLL_MS = 500;
export const SERVICES_MS = 30000;

const hooks = { render: () => {}, operationEnded: () => {} };

// connections: render, given each snapshot; operationEnded, run when busy or running has dropped.
export function connectPolling(connections) {
  Object.assign(hooks, connections);
}

// Renders the last snapshot again, so that page state a feature just changed shows at once.
export function rerender() {
  if (page.lastSnapshot) hooks.render(page.lastSnapshot);
}

export async function pollSnapshot() {
  const wasBusy = launchState.busy;
  const wasRunning = launchState.running;
  try {
    hooks.render(await invokeCommand("snapshot"));
    if ((wasBusy || wasRunning) && !launchState.busy && !launchState.running) hooks.operationEnded();
    if (wasBusy && !launchState.busy && !page.refreshRunning) await refreshServices();
  } catch (error) {
    if (page.bridgePresent) showToast(errorText(error));
  }
}

export async function refreshServices() {
  if (page.refreshRunning) return;
  page.refreshRunning = true;
  const button = byId("check-updates");
  setDisabled(button, true);
  try {
    await invokeCommand("refresh");
    if (page.lastRefreshError !== null) hideToastShowing(page.lastRefreshError);
    page.lastRefreshError = null;
  } catch (error) {
    page.lastRefreshError = errorText(error);
    showToast(page.lastRefreshError);
  }
  await pollSnapshot();
  page.refreshRunning = false;
  setDisabled(button, launchState.busy);
}
