// Start sequence of the page: decide shell or preview mode, install the controllers, then poll.
import {
  currentWindow,
  detectBridge,
  installDialogRules,
  installWindowButtons,
  syncMaximizeButton,
} from "./bridge.js";
import { installFilm, updateFilm } from "./footage.js";
import { installChangeFolder, installLaunchControls } from "./launch.js";
import { checkLauncherUpdate } from "./launcher-update.js";
import { POLL_MS, SERVICES_MS, pollSnapshot, refreshServices, servicesTick } from "./polling.js";
import { installProfile } from "./profile.js";
import { installRealmPanel } from "./realm-panel.js";
import { newsLists } from "./news.js";
import { NEWS_TICK_MS, newsTick, refreshNews } from "./news-refresh.js";
import { installReleaseNotes, stopReleaseMedia } from "./release-notes.js";
import { render } from "./render.js";
import { installSettingsEditor } from "./settings-editor.js";
import { installSignIn } from "./sign-in.js";
import { setupInterfaceSounds } from "./sounds.js";
import { page } from "./state.js";

const RESIZE_SETTLE_MS = 80;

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

async function followWindow() {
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

async function start() {
  detectBridge();
  setupInterfaceSounds();
  installFilm(newsLists);
  installDialogRules();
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
