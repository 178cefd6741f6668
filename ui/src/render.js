// The render pass: every snapshot, and every re-render of the last one, redraws the page here,
// calling each feature's render step at its place in one fixed order. main.js connects it to the
// poll; features ask for it through `rerender` and never import it.
import { byId, setAttr, setDisabled, setHidden, setText } from "./base/dom.js";
import { describeProgress, formatBytes, realmId, realmName } from "./base/format.js";
import { launchState, page } from "./base/state.js";
import { updateFilm } from "./features/footage.js";
import { launchAction } from "./features/launch-rules.js";
import { launcherDockTexts, launcherPhaseLabel } from "./features/launcher-rules.js";
import { newsLists } from "./features/news.js";
import { renderRealm } from "./features/realm-panel.js";
import { renderReleaseTeaser } from "./features/release-notes.js";
import { settingsEditor } from "./features/settings-editor.js";
import { completesSignIn, renderSignIn } from "./features/sign-in.js";
import { playSignInVisor } from "./features/sign-in-visor.js";

const STAGE_ORDER = ["download", "verify", "extract", "activate", "ready"];
const READY_NOTICE = "Ready for your next session";

function sequenceOf(record) {
  const value = record?.sequence;
  return typeof value === "number" && value ? value : 0;
}

function deriveLaunchState(s) {
  launchState.account = s.account ?? null;
  launchState.installed = sequenceOf(s.installed);
  launchState.latest = sequenceOf(s.latest);
  launchState.online = s.health?.online === true;
  launchState.busy = s.busy;
  launchState.running = s.running;
  launchState.connecting = Boolean(s.connecting);
  launchState.servicesReady = s.servicesReady === true;
}

function switchTarget(s) {
  return page.pendingRealm ?? s.switchingRealm ?? null;
}

function renderLaunchButton(s) {
  const state = launchAction(launchState);
  const button = byId("launch");
  setText(byId("launch-label"), state.label);
  setDisabled(button, state.disabled || page.launchPending || Boolean(page.pendingRealm) || Boolean(s.switchingRealm));
  setAttr(button, "data-action", state.action);
}

function statusTitle(s) {
  // The success notice claims a ready game only where a build is installed: after a switch to a
  // realm with nothing installed it reads as the empty notice would.
  if (s.notice && !(s.notice === READY_NOTICE && !launchState.installed)) {
    return s.notice === READY_NOTICE ? "Ready to play" : s.notice;
  }
  if (launchState.running) return "Game running";
  return launchState.installed ? "Ready to play" : "Game not installed";
}

function statusDetail(s) {
  if (s.detail) return s.detail;
  if (s.installed) return `Build ${s.installed.sequence} installed`;
  const bytes = s.latest?.package_bytes;
  if (s.latest && bytes) return `${formatBytes(bytes)} download`;
  return "";
}

function progressCounts(s) {
  return Boolean(s.busy) && s.progress !== undefined && s.progress !== null;
}

// Bar, title, detail and speed of a running operation; returns the launcher's status text while
// a launcher update publishes progress, else null.
function renderProgress(s) {
  const p = describeProgress(s.progress);
  const track = byId("progress-track");
  const indeterminate = p.percent === null;
  track.classList.toggle("indeterminate", indeterminate);
  const fill = byId("progress-fill");
  const width = indeterminate ? "35%" : `${p.percent}%`;
  if (fill.style.width !== width) fill.style.width = width;
  setAttr(track, "aria-valuemin", "0");
  setAttr(track, "aria-valuemax", "100");
  if (indeterminate) track.removeAttribute("aria-valuenow");
  else setAttr(track, "aria-valuenow", String(p.percent));
  const updating = launchState.launcherUpdating;
  const label = updating ? launcherPhaseLabel(s.progress.phase) : p.label;
  setText(byId("operation-title"), indeterminate ? label : `${label} · ${p.percent}%`);
  const detail = updating && s.progress.phase === "activate" ? "Preparing to restart the launcher" : p.detail;
  setText(byId("operation-detail"), detail);
  setText(byId("operation-speed"), p.eta);
  if (!updating) return null;
  const update = launchState.launcherUpdate;
  return update ? `${label} ${update.version}` : label;
}

function renderInstallationButtons(s) {
  const locked = Boolean(s.busy) || Boolean(s.running) || launchState.launcherUpdating;
  for (const id of ["repair", "check-updates", "change-location"]) setDisabled(byId(id), locked);
  const updateButton = byId("update-launcher");
  setDisabled(updateButton, locked || page.launcherCheckRunning);
  setText(updateButton, launchState.launcherUpdate ? "Update launcher" : "Check launcher");
}

function activityTitle(s, target, name, progress) {
  if (s.running) return "Game running";
  if (s.connecting) return `Connecting to ${name}`;
  if (target) return `Switching to ${realmName(target)}`;
  if (progress) return byId("operation-title").textContent.split(" · ")[0];
  if (launchState.launcherUpdating) return "Preparing launcher update";
  if (s.busy && !s.account && !page.signingIn) return "Restoring session";
  return null;
}

function markStages(phase) {
  const place = STAGE_ORDER.indexOf(phase);
  byId("stages")
    .querySelectorAll("li")
    .forEach((item, i) => {
      item.classList.toggle("passed", place >= 0 && i < place);
      item.classList.toggle("current", place >= 0 && i === place);
    });
}

export function renderActivity(s, target, name) {
  const overlay = byId("activity");
  const progress = progressCounts(s);
  const title = activityTitle(s, target, name, progress);
  setHidden(overlay, title === null);
  if (title !== null) {
    setText(byId("activity-title"), title);
    let context = `${name}${s.latest ? ` / Build ${s.latest.sequence}` : ""}`;
    if (launchState.launcherUpdating) context = `Launcher ${launchState.launcherUpdate?.version ?? ""}`;
    setText(byId("activity-context"), context);
    setHidden(overlay.querySelector(".spinner"), Boolean(s.running));
    setHidden(byId("stages"), !progress);
  }
  if (progress) markStages(s.progress.phase);
  const items = byId("stages").querySelectorAll("li");
  setHidden(items[2], launchState.launcherUpdating);
  setText(items[3], launchState.launcherUpdating ? "Restart" : "Finish");
  updateFilm();
}

export function render(s) {
  const id = realmId(s);
  const name = realmName(id);
  const firstSignIn = completesSignIn(s);
  page.lastSnapshot = s;
  settingsEditor.setRunning(Boolean(s.running) || Boolean(s.connecting));
  document.body.classList.toggle("game-running", Boolean(s.running));
  deriveLaunchState(s);
  renderLaunchButton(s);
  document.body.classList.toggle("signed-in", Boolean(s.account));
  setText(byId("protocol"), s.latest ? `PROTOCOL ${s.latest.protocol}` : "");
  setText(byId("releases-title"), id === "ptr" ? "PTR release notes" : "Tessivar release notes");
  renderRealm(s);
  renderSignIn(s);
  setText(byId("install-path"), s.root ? s.root : "Desktop application required");
  setText(byId("build-label"), s.installed ? `BUILD ${s.installed.sequence}` : "NOT INSTALLED");
  let title = statusTitle(s);
  let detail = statusDetail(s);
  byId("dock-indicator").classList.toggle("ready", launchState.installed !== 0 && !launchState.busy);
  const progress = progressCounts(s);
  setHidden(byId("progress-track"), !progress);
  const launcher = launcherDockTexts(launchState, s, page.launcherCheckRunning);
  let status = launcher.status;
  title = launcher.title ?? title;
  detail = launcher.detail ?? detail;
  // A running operation's progress writes the dock's lines itself, once: each is written once a pass.
  if (progress) status = renderProgress(s) ?? status;
  else {
    setText(byId("operation-title"), title);
    setText(byId("operation-detail"), detail);
    setText(byId("operation-speed"), "");
  }
  const statusLine = byId("launcher-update-status");
  setText(statusLine, status);
  setHidden(statusLine, status === "");
  renderInstallationButtons(s);
  renderReleaseTeaser(s.latest ?? null, id, id === "ptr" ? newsLists.ptr : newsLists.tessivar);
  renderActivity(s, switchTarget(s), name);
  if (firstSignIn && s.installed) playSignInVisor();
}
