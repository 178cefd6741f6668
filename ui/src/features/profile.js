// The title bar's pilot profile: the portrait kept current from the native side, and the
// two-item menu (Settings, Logout) with its pointer and keyboard rules.
import { invokeCommand } from "../base/bridge.js";
import { byId, setAttr, setHidden } from "../base/dom.js";
import { page } from "../base/state.js";

const PORTRAIT_PREFIX = "data:image/png;base64,";
const RUNNING_CHECK_MS = 5000;
const IDLE_CHECK_MS = 30000;

let defaultPicture = "";
// The portrait record of the current pilot and realm; replaced whenever either changes.
let portrait = null;

export function setPortrait(source = defaultPicture) {
  const image = byId("pilot-portrait");
  // An unchanged source never reloads the picture.
  if (image.getAttribute("src") !== source) image.setAttribute("src", source);
  image.classList.toggle("default-portrait", source === defaultPicture);
}

async function requestPortrait(record) {
  try {
    const reply = await invokeCommand("profile_portrait", { username: record.username, realm: record.realm });
    if (record !== portrait) return;
    if (typeof reply === "string" && reply.startsWith(PORTRAIT_PREFIX)) setPortrait(reply);
    else setPortrait();
  } catch {
    // A failed portrait request leaves the picture as it is.
  } finally {
    record.pending = false;
  }
}

export function syncPortrait(username, realm, running) {
  if (!portrait || portrait.username !== username || portrait.realm !== realm) {
    portrait = { username, realm, running, nextCheck: 0 };
    setPortrait();
  }
  if (!page.bridgePresent || !username) return;
  if (portrait.running !== running) {
    portrait.running = running;
    portrait.nextCheck = 0;
  }
  const now = performance.now();
  if (portrait.pending || now < portrait.nextCheck) return;
  portrait.pending = true;
  portrait.nextCheck = now + (running ? RUNNING_CHECK_MS : IDLE_CHECK_MS);
  requestPortrait(portrait);
}

// The profile button's tooltip text; it is taken off while the menu is open, which it would cover.
let tooltip = "";

function menuShown() {
  return !byId("profile-menu").hidden;
}

export function setProfileTooltip(text) {
  tooltip = text;
  if (!menuShown()) setAttr(byId("profile-button"), "title", text);
}

export function openProfileMenu() {
  const button = byId("profile-button");
  if (button.disabled) return;
  byId("profile-menu").hidden = false;
  button.setAttribute("aria-expanded", "true");
  button.removeAttribute("title");
  byId("profile-settings").focus();
}

export function closeProfileMenu(returnFocus = false) {
  const wasShown = menuShown();
  setHidden(byId("profile-menu"), true);
  const button = byId("profile-button");
  setAttr(button, "aria-expanded", "false");
  setAttr(button, "title", tooltip);
  if (returnFocus && wasShown) button.focus();
}

function anyDialogOpen() {
  return document.querySelector("dialog[open]") !== null;
}

function onDocumentKey(event) {
  if (event.defaultPrevented || anyDialogOpen() || !menuShown()) return;
  const settings = byId("profile-settings");
  const signout = byId("signout");
  if (event.key === "ArrowUp" || event.key === "ArrowDown") {
    event.preventDefault();
    (document.activeElement === signout ? settings : signout).focus();
  } else if (event.key === "Escape") {
    event.preventDefault();
    closeProfileMenu(true);
  } else if (event.key === "Tab") {
    const leaving = event.shiftKey ? settings : signout;
    if (document.activeElement === leaving) closeProfileMenu(true);
  }
}

function openSettings() {
  closeProfileMenu(true);
  const settings = byId("settings");
  if (!settings.open) settings.showModal();
}

export function installProfile() {
  defaultPicture = byId("pilot-portrait").getAttribute("src") ?? "";
  const button = byId("profile-button");
  button.addEventListener("click", () => (menuShown() ? closeProfileMenu(true) : openProfileMenu()));
  button.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowDown") return;
    event.preventDefault();
    openProfileMenu();
  });
  document.addEventListener("pointerdown", (event) => {
    if (!byId("profile").contains(event.target)) closeProfileMenu();
  });
  document.addEventListener("keydown", onDocumentKey);
  byId("profile-settings").addEventListener("click", openSettings);
  byId("pilot-portrait").addEventListener("error", () => setPortrait());
}
