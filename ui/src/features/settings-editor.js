// The Game Settings section of the settings dialog: the form built from the schema, the file read
// through `read_game_settings`, and the auto-save loop that sends each change at once with the
// values the page last knew, so that a key changed in the file behind the page's back is refused
// rather than overwritten.
import { errorText, invokeCommand } from "../base/bridge.js";
import { byId, setText } from "../base/dom.js";
import { coverChanged } from "../shared/page-helpers.js";
import { renderBindings } from "./bindings-editor.js";
import { closeList, installListbox, trigger } from "./settings-listbox.js";
import { settingRow } from "./settings-row.js";
import {
  confirmedSaved,
  controlKind,
  filledShare,
  pendingChangesOf,
  settingsCategories,
  sliderText,
} from "./settings-rules.js";
import { defaultSettings, settingsSchema } from "./settings-schema.js";

export const DEFAULT_STATUS = "Changes save automatically and apply the next time QuorVanta starts.";
export const LOCKED_STATUS = "Close QuorVanta to edit game settings.";
export const SAVING_STATUS = "Saving…";
export const SAVED_STATUS = "Settings saved. They apply the next time QuorVanta starts.";
const CHANGED_ON_DISK = "Game settings changed on disk. Reopen Game Settings to reload them.";
const TEXT_LIMIT = 256;

const editor = {
  invoke: invokeCommand,
  category: "Graphics",
  saved: defaultSettings,
  working: structuredClone(defaultSettings),
  locked: false,
  reading: false,
  saving: false,
  loaded: false,
  saveFailed: false,
};

function pendingChanges() {
  return pendingChangesOf(editor.working, editor.saved);
}

function hasPending() {
  return Object.keys(pendingChanges()).length > 0;
}

export function setStatus(text) {
  setText(byId("game-settings-status"), text);
}

function fieldset() {
  return byId("game-settings-fields");
}

function applyDisabledRule() {
  const disabled = editor.locked || editor.reading || !editor.loaded;
  fieldset().disabled = disabled;
  if (disabled) closeList();
}

function switchRow(field, value) {
  const input = document.createElement("input");
  input.type = "checkbox";
  input.className = "game-setting-toggle";
  input.setAttribute("role", "switch");
  input.checked = value === true;
  const output = document.createElement("output");
  const show = () => (output.textContent = input.checked ? "ON" : "OFF");
  show();
  input.addEventListener("change", () => {
    show();
    changeSetting(field.id, input.checked);
  });
  return settingRow(field.id, field.label, input, output);
}

function listRow(field, value) {
  const button = trigger(field.options, value, (chosen) => changeSetting(field.id, chosen));
  button.setAttribute("aria-labelledby", `game-${field.id}-label`);
  return settingRow(field.id, field.label, button);
}

function textRow(field, value) {
  const input = document.createElement("input");
  input.type = "text";
  input.maxLength = TEXT_LIMIT;
  input.placeholder = field.placeholder;
  input.value = typeof value === "string" ? value : "";
  input.addEventListener("change", () => changeSetting(field.id, input.value));
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    input.blur();
  });
  return settingRow(field.id, field.label, input);
}

function sliderRow(field, value) {
  const input = document.createElement("input");
  input.type = "range";
  input.min = String(field.min);
  input.max = String(field.max);
  input.step = String(field.step);
  input.value = String(value);
  const output = document.createElement("output");
  const follow = () => {
    const current = input.valueAsNumber;
    output.textContent = sliderText(field, current);
    input.style.setProperty("--filled", filledShare(field, current));
  };
  follow();
  input.addEventListener("input", follow);
  input.addEventListener("change", () => {
    follow();
    changeSetting(field.id, input.valueAsNumber);
  });
  return settingRow(field.id, field.label, input, output);
}

const ROW_BUILDERS = { switch: switchRow, list: listRow, text: textRow, slider: sliderRow };

function renderTabs() {
  for (const button of document.querySelectorAll(".game-settings-tabs button")) {
    button.setAttribute("aria-pressed", String(button.dataset.category === editor.category));
  }
}

export function renderSettingsTab() {
  renderTabs();
  closeList();
  const box = fieldset();
  box.replaceChildren();
  for (const field of settingsSchema.groups[editor.category] ?? []) {
    box.append(ROW_BUILDERS[controlKind(field)](field, editor.working[field.id]));
  }
  if (editor.category === "Controls") {
    renderBindings(box, {
      bindings: editor.working.bindings ?? {},
      change: (bindings) => changeSetting("bindings", bindings),
      refuse: setStatus,
      rerender: renderSettingsTab,
    });
  }
  applyDisabledRule();
}

export async function saveSettings() {
  if (editor.saving || editor.locked || editor.reading || !editor.loaded || !hasPending()) return;
  editor.saving = true;
  editor.saveFailed = false;
  setStatus(SAVING_STATUS);
  try {
    while (!editor.locked && hasPending()) {
      const changes = pendingChanges();
      let result;
      try {
        result = await editor.invoke("save_game_settings", { changes, expected: editor.saved });
      } catch (error) {
        editor.saveFailed = true;
        setStatus(errorText(error));
        return;
      }
      editor.saved = confirmedSaved(editor.saved, Object.keys(changes), result);
      // An answer that confirms none of the sent values would make every further round send the
      // same save again: the file holds other values than the page, as after a changed file.
      if (JSON.stringify(pendingChanges()) === JSON.stringify(changes)) {
        editor.saveFailed = true;
        setStatus(CHANGED_ON_DISK);
        return;
      }
    }
    if (!editor.locked) setStatus(SAVED_STATUS);
  } finally {
    editor.saving = false;
  }
}

export function changeSetting(key, value) {
  editor.working[key] = value;
  saveSettings();
}

async function open() {
  if (editor.reading || editor.saving) return;
  // Unsaved edits stay, and are sent now if the running lock kept them back.
  if (hasPending() && !editor.saveFailed) {
    saveSettings();
    return;
  }
  editor.reading = true;
  editor.loaded = false;
  setStatus(editor.locked ? LOCKED_STATUS : DEFAULT_STATUS);
  renderSettingsTab();
  try {
    const settings = await editor.invoke("read_game_settings");
    editor.saved = settings;
    editor.working = structuredClone(settings);
    editor.loaded = true;
    editor.saveFailed = false;
  } catch (error) {
    setStatus(errorText(error));
  }
  editor.reading = false;
  renderSettingsTab();
}

function gameSettingsOnScreen() {
  return byId("settings").open && !byId("game-settings").hidden;
}

function setRunning(flag) {
  if (flag === editor.locked) return;
  editor.locked = flag;
  setStatus(flag ? LOCKED_STATUS : DEFAULT_STATUS);
  // Changes that the lock kept back are saved wherever the dialog stands, so that none is lost
  // when the launcher closes; with nothing pending, the file is read again if it is on screen.
  if (!flag && hasPending() && !editor.saveFailed) saveSettings();
  else if (!flag && gameSettingsOnScreen()) open();
  applyDisabledRule();
}

export const settingsEditor = { open, setRunning };

export function selectSettingsSection(section) {
  for (const element of document.querySelectorAll("[data-setting]")) {
    const value = element.dataset.setting;
    element.setAttribute("aria-pressed", String(value === section));
    const pane = byId(value);
    if (pane) pane.hidden = value !== section;
  }
  if (section === "game-settings") settingsEditor.open();
}

function installTabs() {
  const nav = document.querySelector(".game-settings-tabs");
  for (const [category, title] of settingsCategories) {
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.category = category;
    button.textContent = title;
    button.setAttribute("aria-pressed", String(category === editor.category));
    button.addEventListener("click", () => {
      editor.category = category;
      renderSettingsTab();
    });
    nav.append(button);
  }
}

// The profile menu's Settings item opens the dialog on the Game Settings section, which reads
// the file again.
export function installSettingsEditor(invoke = invokeCommand) {
  editor.invoke = invoke;
  installTabs();
  installListbox();
  byId("game-settings-form").addEventListener("submit", (event) => event.preventDefault());
  for (const button of document.querySelectorAll("button[data-setting]")) {
    button.addEventListener("click", () => selectSettingsSection(button.dataset.setting));
  }
  byId("profile-settings").addEventListener("click", () => {
    const dialog = byId("settings");
    if (!dialog.open) dialog.showModal();
    selectSettingsSection("game-settings");
    // The background film pauses under the open dialog.
    coverChanged();
  });
  renderSettingsTab();
}
