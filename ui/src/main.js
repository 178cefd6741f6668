// Start sequence of the page: decide shell or preview mode, install the features, connect what
// they hand on to each other, then poll. The only module that knows every other one.
import { detectBridge } from "./base/bridge.js";
import { installKeyboardFocus } from "./base/keyboard-focus.js";
import { launchState, page } from "./base/state.js";
import { installFilm, updateFilm } from "./features/footage.js";
import { installChangeFolder, installLaunchControls } from "./features/launch.js";
import { checkLauncherUpdate } from "./features/launcher-update.js";
import { newsLists } from "./features/news.js";
import { NEWS_TICK_MS, newsTick, refreshNews } from "./features/news-refresh.js";
import { installProfile } from "./features/profile.js";
import { installRealmPanel } from "./features/realm-panel.js";
import { installReleaseNotes, stopReleaseMedia } from "./features/release-notes.js";
import { installSettingsEditor } from "./features/settings-editor.js";
import { installSignIn } from "./features/sign-in.js";
import { setupInterfaceSounds } from "./features/sounds.js";
import { followWindow, installWindowButtons } from "./features/window-buttons.js";
import { render } from "./render.js";
import { installDialogRules } from "./shared/page-helpers.js";
import { POLL_MS, SERVICES_MS, connectPolling, pollSnapshot, refreshServices } from "./shared/polling.js";

const PREVIEW_SNAPSHOT = {
  account: null,
  installed: null,
  latest: null,
  health: null,
  busy: false,
  running: false,
  root: "Open the desktop application to choose your game installation",
  notice: "Desktop launcher preview",
  detail: "Launcher services connect through the desktop application.",
};

let pollTimer = null;
let newsTimer = null;

function servicesTick() {
  if (launchState.busy || document.visibilityState === "visible") refreshServices();
  checkLauncherUpdate();
}

function installPageEvents() {
  document.addEventListener("visibilitychange", () => {
    const hidden = document.visibilityState === "hidden";
    document.body.classList.toggle("background-paused", hidden);
    if (hidden) stopReleaseMedia();
    if (!hidden && page.bridgePresent) {
      refreshServices();
      checkLauncherUpdate({ resumed: true });
    }
  });
  window.addEventListener("focus", () => checkLauncherUpdate({ resumed: true }));
}

function installLateEvents() {
  window.addEventListener("online", () => {
    refreshNews();
    checkLauncherUpdate({ reconnected: true });
  });
  newsTimer = setInterval(newsTick, NEWS_TICK_MS);
  window.addEventListener("pagehide", () => {
    clearInterval(pollTimer);
    clearInterval(newsTimer);
  });
  installChangeFolder();
}

async function start() {
  detectBridge();
  // Each snapshot goes to the render pass; the end of an operation brings a launcher check.
  connectPolling({ render, operationEnded: () => checkLauncherUpdate({ resumed: true }) });
  setupInterfaceSounds();
  installFilm(newsLists);
  installDialogRules({ coverChanged: updateFilm, releasesClosed: stopReleaseMedia });
  installKeyboardFocus();
  installWindowButtons();
  installPageEvents();
  installLaunchControls();
  installReleaseNotes(updateFilm);
  installSignIn();
  installProfile();
  installRealmPanel();
  installSettingsEditor();
  refreshNews();
  if (page.bridgePresent) {
    await followWindow();
    await pollSnapshot();
    checkLauncherUpdate();
    pollTimer = setInterval(pollSnapshot, POLL_MS);
    setInterval(servicesTick, SERVICES_MS);
    await refreshServices();
  } else {
    render(PREVIEW_SNAPSHOT);
  }
  installLateEvents();
}

start();
