// The world view's realm lines and health metrics, and the realm panel that switches realms.
import { errorText, invokeCommand } from "../base/bridge.js";
import { byId, setAttr, setDisabled, setHidden, setText } from "../base/dom.js";
import { realmName } from "../base/format.js";
import { launchState, page } from "../base/state.js";
import { coverChanged, showToast } from "../shared/page-helpers.js";
import { pollSnapshot, refreshServices, rerender } from "../shared/polling.js";

const NO_VALUE = "—";

// The selected realm of a snapshot; a missing or empty value is the live realm.
export function selectedRealm(s) {
  return typeof s?.selectedRealm === "string" && s.selectedRealm !== "" ? s.selectedRealm : "tessivar";
}

function count(value) {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
}

// The fields of a health record the page reads, each checked on its own; null without a record.
export function readHealth(value) {
  if (value === null || typeof value !== "object") return null;
  return { online: value.online === true, players: count(value.players), responseMs: count(value.responseMs) };
}

function realmView(s, realm) {
  const view = s?.realmHealth?.[realm];
  if (view === null || typeof view !== "object") return { checking: false, health: null };
  return { checking: view.checking === true, health: readHealth(view.health) };
}

function withUnit(value, unit, missing) {
  return value === null ? missing : `${value}${unit}`;
}

function renderHeader(s, realm) {
  const name = realmName(realm);
  setText(byId("realm-title"), name);
  setAttr(byId("switch-realm"), "aria-label", `Switch realm, current realm: ${name}`);
  setText(byId("realm-role"), realm === "ptr" ? "Public test realm" : "Persistent world");
  const ready = launchState.online && launchState.servicesReady;
  setHidden(byId("retry"), !s.account || ready || Boolean(s.busy) || Boolean(s.running));
}

function renderTelemetry(s, realm) {
  const health = readHealth(s.health);
  const online = health?.online === true;
  const healthLine = byId("health");
  setText(healthLine, online ? "Online" : realmView(s, realm).checking ? "Checking" : "Unavailable");
  healthLine.classList.toggle("online", online);
  setText(byId("players"), withUnit(health?.players ?? null, " pilots", NO_VALUE));
  setText(byId("latency"), withUnit(health?.responseMs ?? null, " ms", NO_VALUE));
}

function renderCard(card, s, realm, target, locked) {
  const own = card.dataset.realm;
  const selected = own === realm;
  const switching = own === target;
  setAttr(card, "aria-pressed", String(selected));
  setAttr(card, "aria-busy", String(switching));
  setAttr(card, "data-switching", String(switching));
  setDisabled(card, locked);
  setText(card.querySelector(".realm-select-label"), switching ? "Switching…" : selected ? "Selected" : "Select");
  card.classList.toggle("selected", selected);
  const view = realmView(s, own);
  // Only the selected realm falls back to the snapshot's own health.
  const health = view.health ?? (selected ? readHealth(s.health) : null);
  const online = health?.online === true;
  setText(card.querySelector('[data-field="players"]'), withUnit(health?.players ?? null, " online", "Unavailable"));
  setText(card.querySelector('[data-field="latency"]'), withUnit(health?.responseMs ?? null, " ms", NO_VALUE));
  const authority = card.querySelector('[data-field="authority"]');
  setText(authority, view.checking ? "Checking…" : online ? "Online" : "Unavailable");
  authority.classList.toggle("online", online);
}

// The realm being switched to: the page's own request first, else the native side's switch.
export function switchTarget(s) {
  const target = page.pendingRealm ?? s?.switchingRealm ?? null;
  return typeof target === "string" && target !== "" ? target : null;
}

function renderCards(s, realm) {
  const target = switchTarget(s);
  setAttr(byId("realm-panel").querySelector(".realm-options"), "aria-busy", String(target !== null));
  setText(byId("realm-switch-status"), target === null ? "" : `Switching to ${realmName(target)}…`);
  const locked =
    Boolean(s.busy) || Boolean(s.running) || target !== null || page.launchPending || launchState.launcherUpdating;
  for (const card of document.querySelectorAll(".realm-card")) renderCard(card, s, realm, target, locked);
  setDisabled(byId("switch-realm"), locked);
}

// The realm header, telemetry, switch status and cards of one render pass.
export function renderRealm(s) {
  const realm = selectedRealm(s);
  renderHeader(s, realm);
  renderTelemetry(s, realm);
  renderCards(s, realm);
}

export function toggleRealmPanel(open, first = false) {
  const panel = byId("realm-panel");
  if (!open) {
    if (!panel.open) return;
    panel.close();
    // Said at once: the close handler, which also covers Escape and the panel's own close
    // button, runs only when the browser delivers the close event, a frame later.
    byId("switch-realm").setAttribute("aria-expanded", "false");
    return;
  }
  if (!launchState.account || panel.open) return;
  setText(byId("realm-heading"), first ? "Select your first realm" : "Choose a realm");
  byId("switch-realm").setAttribute("aria-expanded", "true");
  panel.showModal();
  // The background film pauses while a dialog covers it.
  coverChanged();
}

async function chooseRealm(card) {
  if (card.getAttribute("aria-pressed") === "true") {
    toggleRealmPanel(false);
    return;
  }
  const realm = card.dataset.realm;
  page.pendingRealm = realm;
  rerender();
  try {
    await invokeCommand("select_realm", { realm });
    toggleRealmPanel(false);
  } catch (error) {
    showToast(errorText(error));
  }
  page.pendingRealm = null;
  await pollSnapshot();
}

export function installRealmPanel() {
  byId("switch-realm").addEventListener("click", () => toggleRealmPanel(true));
  byId("retry").addEventListener("click", () => refreshServices());
  for (const card of document.querySelectorAll(".realm-card")) {
    card.addEventListener("click", () => chooseRealm(card));
  }
}
