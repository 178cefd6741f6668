// Asking for, offering and installing launcher updates.
import { errorText, invokeCommand } from "../base/bridge.js";
import { launchState, page } from "../base/state.js";
import { askConfirm, showToast } from "../shared/page-helpers.js";
import { pollSnapshot, rerender } from "../shared/polling.js";
import { ANSWERED_WAIT_MS, REFUSED_WAIT_MS, knownUpdateFrom, launcherCheckAllowed } from "./launcher-rules.js";

const checkTimes = { lastLauncherCheck: -Infinity, nextLauncherCheck: -Infinity };

function operationRunning() {
  return launchState.busy || launchState.running || launchState.launcherUpdating;
}

export async function checkLauncherUpdate(options = {}) {
  const started = Date.now();
  const blocked = !page.bridgePresent || page.launcherCheckRunning || operationRunning();
  if (!launcherCheckAllowed(options, started, checkTimes, blocked)) return;
  page.launcherCheckRunning = true;
  checkTimes.lastLauncherCheck = started;
  try {
    const answer = await invokeCommand("check_launcher_update");
    checkTimes.nextLauncherCheck = started + ANSWERED_WAIT_MS;
    // An answer that arrives after an update has started would overwrite what is being installed.
    if (!launchState.launcherUpdating) {
      launchState.launcherUpdate = knownUpdateFrom(answer);
      if (launchState.launcherUpdate === null) {
        launchState.launcherUpdateError = null;
        if (options.manual) showToast("Your launcher is up to date.");
      }
    }
  } catch {
    checkTimes.nextLauncherCheck = started + REFUSED_WAIT_MS;
    if (options.manual) showToast("Could not check for launcher updates. Try again.");
  } finally {
    page.launcherCheckRunning = false;
    rerender();
  }
}

export async function installLauncherUpdate() {
  if (operationRunning()) return;
  launchState.launcherUpdating = true;
  launchState.launcherUpdateError = null;
  rerender();
  try {
    const answer = await invokeCommand("update_launcher");
    if (typeof answer === "string") {
      showToast(answer);
      launchState.launcherUpdate = null;
    }
  } catch (error) {
    launchState.launcherUpdateError = errorText(error);
    showToast(launchState.launcherUpdateError);
  } finally {
    launchState.launcherUpdating = false;
  }
  await pollSnapshot();
}

export function promptLauncherUpdate() {
  if (!launchState.launcherUpdate) return checkLauncherUpdate({ manual: true });
  const version = launchState.launcherUpdate.version;
  askConfirm("Update launcher", `Install launcher ${version} and restart?`, "Update launcher", () => {
    if (launchState.launcherUpdate?.version === version) return installLauncherUpdate();
    return undefined;
  });
  return Promise.resolve();
}
