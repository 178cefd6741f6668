// A stand-in for the native game settings commands inside the fake shell: one settings file that
// `read_game_settings` returns and `save_game_settings` changes with the launcher's optimistic
// check, so that the page's save loop meets the same answers as against the launcher.
import * as ui from "./support.mjs";

export const CONFLICT = "Game settings changed on disk. Reopen Game Settings to reload them.";

// Runs in the page. `file` is the settings object the commands start from.
function installSettingsFile([file, conflict]) {
  const fake = window.__fake;
  const copy = (value) => JSON.parse(JSON.stringify(value));
  Object.assign(fake, {
    settingsFile: copy(file),
    // While set, save calls wait in `openSaves` until `finishSave` answers the oldest.
    holdSaves: false,
    openSaves: [],
    // One-shot refusals: the next read or save is refused with this text.
    readRefusal: null,
    saveRefusal: null,
    // While set, every save whose changes hold "bindings" is refused with this text as a whole,
    // as the launcher refuses a bindings value that breaks its rules each time it is sent.
    bindingsRefusal: null,
    // The next this many saves answer with the file as it is, confirming nothing that was sent.
    unconfirmedSaves: 0,
  });
  const save = ({ changes, expected }) => {
    if (fake.saveRefusal) {
      const refusal = fake.saveRefusal;
      fake.saveRefusal = null;
      return Promise.reject(refusal);
    }
    if (fake.bindingsRefusal && "bindings" in changes) return Promise.reject(fake.bindingsRefusal);
    if (fake.unconfirmedSaves > 0) {
      fake.unconfirmedSaves -= 1;
      return Promise.resolve(copy(fake.settingsFile));
    }
    for (const key of Object.keys(changes)) {
      if (JSON.stringify(expected[key]) !== JSON.stringify(fake.settingsFile[key])) return Promise.reject(conflict);
    }
    Object.assign(fake.settingsFile, copy(changes));
    return Promise.resolve(copy(fake.settingsFile));
  };
  fake.finishSave = () => {
    const call = fake.openSaves.shift();
    save(call.args).then(call.resolve, call.reject);
  };
  const original = fake.answer;
  fake.answer = (command, args) => {
    if (command === "read_game_settings") {
      if (fake.readRefusal) {
        const refusal = fake.readRefusal;
        fake.readRefusal = null;
        return Promise.reject(refusal);
      }
      return Promise.resolve(copy(fake.settingsFile));
    }
    if (command !== "save_game_settings") return original(command, args);
    if (!fake.holdSaves) return save(args);
    return new Promise((resolve, reject) => fake.openSaves.push({ args, resolve, reject }));
  };
}

export async function useSettingsFile(page, file) {
  await page.evaluate(installSettingsFile, [file, CONFLICT]);
}

// Opens the settings dialog with the profile menu's Settings item and lets the read settle.
export async function openSettings(page) {
  await page.click("#profile-button");
  await page.click("#profile-settings");
  await ui.settle(page);
}

export const saves = (page) =>
  page.evaluate(() => window.__fake.calls.filter((c) => c.command === "save_game_settings").map((c) => c.args));

export const status = (page) => ui.text(page, "#game-settings-status");

export const fakeState = (page, name) => page.evaluate((n) => window.__fake[n], name);

export const setFake = (page, name, value) => page.evaluate(([n, v]) => (window.__fake[n] = v), [name, value]);

// Scrolls the control into view and waits for the pane's scroll event, which the browser sends
// with its next frame and which would close a list opened before it.
export async function inView(page, id, block = "nearest") {
  await page.evaluate(
    ([controlId, where]) => {
      const pane = document.getElementById("game-settings");
      const before = pane.scrollTop;
      const scrolled = new Promise((resolve) => pane.addEventListener("scroll", resolve, { once: true }));
      document.getElementById(controlId).scrollIntoView({ block: where });
      return pane.scrollTop === before ? null : scrolled;
    },
    [`game-${id}`, block],
  );
  await ui.settle(page);
}

// Picks the option with the given label from the list of the control `id`.
// The trigger is scrolled into view first, since the pane's scroll closes an open list.
export async function pick(page, id, label) {
  await inView(page, id);
  await page.click(`#game-${id}`);
  await page.locator("#game-setting-options").getByRole("option", { name: label, exact: true }).click();
  await ui.settle(page);
}

export const controlText = (page, id) => ui.text(page, `#game-${id}`);
