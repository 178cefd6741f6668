// The page's clock: the snapshot poll, the realm service refresh and the start sequence's timers.
import { hideToastShowing, invokeCommand, showToast } from "./bridge.js";
import { byId, errorText } from "./dom.js";
import { checkLauncherUpdate } from "./launcher-update.js";
import { render } from "./render.js";
import { launchState, page } from "./state.js";

export const POLL_MS = 500;
export const SERVICES_MS = 30000;

export async function pollSnapshot() {
  const wasBusy = launchState.busy;
  const wasRunning = launchState.running;
  try {
    render(await invokeCommand("snapshot"));
    if ((wasBusy || wasRunning) && !launchState.busy && !launchState.running) {
      checkLauncherUpdate({ resumed: true });
    }
    if (wasBusy && !launchState.busy && !page.refreshRunning) await refreshServices();
  } catch (error) {
    if (page.bridgePresent) showToast(errorText(error));
  }
}

export async function refreshServices() {
  if (page.refreshRunning) return;
  page.refreshRunning = true;
  const button = byId("check-updates");
  button.disabled = true;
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
  button.disabled = launchState.busy;
}

export function servicesTick() {
  if (launchState.busy || document.visibilityState === "visible") refreshServices();
  checkLauncherUpdate();
}
