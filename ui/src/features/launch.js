// The dock's launch button, the Installation section's actions and the Discord button.
import { errorText, invokeCommand } from "../base/bridge.js";
import { byId } from "../base/dom.js";
import { realmId } from "../base/format.js";
import { launchState, page } from "../base/state.js";
import { askConfirm, showToast } from "../shared/page-helpers.js";
import { pollSnapshot, refreshServices, rerender } from "../shared/polling.js";
import { installExplanation, launchAction } from "./launch-rules.js";
import { promptLauncherUpdate } from "./launcher-update.js";

const STALE_INSTALL = "Installation changed. Review the current build and try again.";

function switchInFlight() {
  return Boolean(page.pendingRealm) || Boolean(page.lastSnapshot?.switchingRealm);
}

function confirmInstall() {
  const snapshot = page.lastSnapshot;
  const realm = realmId(snapshot);
  const release = snapshot?.latest;
  askConfirm("Install QuorVanta", installExplanation(realm, release, snapshot?.root), "Install game", () => {
    const unchanged =
      realmId(page.lastSnapshot) === realm &&
      release?.sequence === launchState.latest &&
      launchAction(launchState).action === "install";
    if (!unchanged) {
      showToast(STALE_INSTALL);
      return undefined;
    }
    return startLaunch(true);
  });
}

async function sendLaunch(command) {
  page.launchPending = true;
  rerender();
  try {
    await invokeCommand(command);
  } catch (error) {
    showToast(errorText(error));
  }
  page.launchPending = false;
  await pollSnapshot();
}

export async function startLaunch(confirmed) {
  const state = launchAction(launchState);
  if (state.disabled || switchInFlight() || page.launchPending) return;
  switch (state.action) {
    case "launcher-update":
      await promptLauncherUpdate();
      return;
    case "signin":
      byId("username").focus();
      return;
    case "check":
      await refreshServices();
      return;
    case "install":
      if (!confirmed) {
        confirmInstall();
        return;
      }
      await sendLaunch("install_game");
      return;
    case "update":
      await sendLaunch("install_game");
      return;
    case "play":
      await sendLaunch("play_game");
      return;
    default:
  }
}

// Runs a command; a refusal becomes a toast. Resolves true when the command was accepted.
async function attempt(command, args) {
  try {
    await invokeCommand(command, args);
    return true;
  } catch (error) {
    showToast(errorText(error));
    return false;
  }
}

export function installLaunchControls() {
  byId("launch").addEventListener("click", () => startLaunch(false));
  byId("repair").addEventListener("click", async () => {
    if (await attempt("verify_game")) await pollSnapshot();
  });
  byId("check-updates").addEventListener("click", () => refreshServices());
  byId("open-install").addEventListener("click", () => attempt("open_folder", { folder: "install" }));
  byId("open-discord").addEventListener("click", () =>
    askConfirm("Open Discord?", "Open the QuorVanta community in Discord?", "Open Discord", () => attempt("open_discord")),
  );
  byId("update-launcher").addEventListener("click", () => promptLauncherUpdate());
}

// Attached only once the start sequence has settled.
export function installChangeFolder() {
  byId("change-location").addEventListener("click", async () => {
    await attempt("choose_install_folder");
    await pollSnapshot();
  });
}
