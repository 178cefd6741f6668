// The game settings editor in the settings dialog: reading the file, the form per category, each
// control's save, the auto-save loop with its optimistic check, the running lock and the listbox.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { pathToFileURL } from "node:url";
import { CONFLICT, controlText, fakeState, inView, openSettings, pick, saves, setFake, status, useSettingsFile } from "./settings-file.mjs";
import { png, webmClip } from "./media.mjs";
import { MEDIA_PATH, NEWS_PATH, feedReply, startServiceHost } from "./service-host.mjs";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();

const DEFAULT_STATUS = "Changes save automatically and apply the next time QuorVanta starts.";
const SAVED_STATUS = "Settings saved. They apply the next time QuorVanta starts.";
const LOCKED_STATUS = "Close QuorVanta to edit game settings.";

// The editable view of a file without any settings: every default.
const DEFAULTS = await import(pathToFileURL(process.env.QV_SETTINGS_SCHEMA).href).then(({ settingsSchema }) => {
  const settings = {};
  for (const field of Object.values(settingsSchema.groups).flat()) settings[field.id] = field.default;
  settings.bindings = Object.fromEntries(settingsSchema.bindings.map((b) => [b.id, b.default]));
  return settings;
});

async function withSettings(file, body, options = {}) {
  await withPage(options, async (page, opened) => {
    await useSettingsFile(page, file);
    await body(page, opened);
  });
}

const rowLabels = (page) => page.locator("#game-settings-fields .game-setting-row label").allTextContents();
const fieldsDisabled = (page) => page.locator("#game-settings-fields").evaluate((f) => f.disabled);
const tab = (page, title) => page.locator(".game-settings-tabs button", { hasText: title });

test("the dialog opens on Game Settings, reads the file and shows its values per category", async () => {
  const file = { ...DEFAULTS, resolution: "r1920x1080", volume: 0.35, vsync: false, unknown: 7 };
  await withSettings(file, async (page) => {
    await openSettings(page);
    assert.equal(await page.locator("#settings").evaluate((d) => d.open), true);
    assert.equal(await page.locator("#game-settings").isVisible(), true);
    assert.equal(await page.locator("#installation").isVisible(), false);
    assert.deepEqual(await ui.calls(page, "read_game_settings"), ["read_game_settings"]);
    assert.deepEqual(await page.locator(".game-settings-tabs button").allTextContents(), [
      "Graphics",
      "Interface",
      "Controls",
      "Audio & Voice",
    ]);
    assert.equal(await tab(page, "Graphics").getAttribute("aria-pressed"), "true");
    assert.deepEqual(await rowLabels(page), [
      "Window mode",
      "Resolution",
      "Upscaling",
      "AMD FSR 3.1 frame generation",
      "Graphics detail",
      "Render distance",
      "Vertical sync",
    ]);
    assert.equal(await controlText(page, "resolution"), "1920 × 1080");
    assert.equal(await controlText(page, "render_distance_m"), "2,000 m");
    assert.equal(await page.locator("#game-vsync").isChecked(), false);
    assert.equal(await ui.text(page, "#game-vsync + output"), "OFF");
    assert.equal(await page.locator("#game-resolution").getAttribute("aria-labelledby"), "game-resolution-label");
    assert.equal(await page.locator("#game-resolution-label").getAttribute("for"), "game-resolution");
    assert.equal(await fieldsDisabled(page), false);
    assert.equal(await status(page), DEFAULT_STATUS);
    await ui.screenshot(page, "settings-graphics");

    await tab(page, "Audio & Voice").click();
    assert.deepEqual(await rowLabels(page), ["Master Volume", "Proximity Voice", "Voice Volume", "Microphone"]);
    assert.equal(await ui.text(page, "#game-volume + output"), "35%");
    assert.equal(await page.locator("#game-volume").evaluate((s) => s.style.getPropertyValue("--filled")), "35%");
    assert.equal(await page.locator("#game-microphone").getAttribute("placeholder"), "System default");
    await tab(page, "Interface").click();
    assert.deepEqual(await rowLabels(page), ["UI Scale", "Text Size", "Night Brightness", "Reduced Motion", "Compass Markers"]);
    assert.equal(await ui.text(page, "#game-ui_scale + output"), "100%");

    // The category is kept while the dialog is closed; reopening reads the file again.
    await ui.closing(page, "settings", () => page.keyboard.press("Escape"));
    await openSettings(page);
    assert.equal(await tab(page, "Interface").getAttribute("aria-pressed"), "true");
    assert.deepEqual(await ui.calls(page, "read_game_settings"), ["read_game_settings", "read_game_settings"]);
    assert.deepEqual(await saves(page), []);
  });
});

test("the form is disabled while the file is read, and a refused read keeps it disabled until a retry", async () => {
  await withSettings(DEFAULTS, async (page) => {
    await setFake(page, "readRefusal", "The game settings file contains invalid JSON.");
    await openSettings(page);
    assert.equal(await status(page), "The game settings file contains invalid JSON.");
    assert.equal(await fieldsDisabled(page), true);
    assert.equal(await controlText(page, "resolution"), "Automatic");
    await page.click("button[data-setting=installation]");
    assert.equal(await page.locator("#installation").isVisible(), true);
    assert.equal(await page.locator("button[data-setting=game-settings]").getAttribute("aria-pressed"), "false");
    await page.click("button[data-setting=game-settings]");
    await ui.settle(page);
    assert.equal(await status(page), DEFAULT_STATUS);
    assert.equal(await fieldsDisabled(page), false);
  });
});

test("each control saves its key once: list choice, switch, slider release, text field left", async () => {
  await withSettings(DEFAULTS, async (page) => {
    await openSettings(page);
    await pick(page, "render_distance_m", "500 m");
    await page.click("#game-vsync");
    await ui.settle(page);
    await tab(page, "Audio & Voice").click();
    // Moving a slider follows it on screen and saves nothing until it is released.
    await page.locator("#game-voice_volume").evaluate((s) => {
      s.value = "0.25";
      s.dispatchEvent(new Event("input"));
    });
    assert.equal(await ui.text(page, "#game-voice_volume + output"), "25%");
    assert.equal(await page.locator("#game-voice_volume").evaluate((s) => s.style.getPropertyValue("--filled")), "25%");
    assert.equal((await saves(page)).length, 2);
    await page.locator("#game-voice_volume").evaluate((s) => s.dispatchEvent(new Event("change")));
    await ui.settle(page);
    await page.fill("#game-microphone", "Desk mic");
    await page.press("#game-microphone", "Enter");
    await ui.settle(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), "", "Enter leaves the field");
    const sent = (await saves(page)).map((args) => args.changes);
    assert.deepEqual(sent, [{ render_distance_m: 500 }, { vsync: false }, { voice_volume: 0.25 }, { microphone: "Desk mic" }]);
    assert.equal(await status(page), SAVED_STATUS);
    assert.deepEqual((await fakeState(page, "settingsFile")).microphone, "Desk mic");
    // A choice of the value held already changes nothing and sends nothing.
    await tab(page, "Graphics").click();
    await pick(page, "render_distance_m", "500 m");
    assert.equal((await saves(page)).length, 4);
  });
});

test("changes made while a save is out go in one more call, with the confirmed values as expected", async () => {
  await withSettings(DEFAULTS, async (page) => {
    await openSettings(page);
    await setFake(page, "holdSaves", true);
    await pick(page, "graphics_detail", "Low");
    assert.equal(await status(page), "Saving…");
    assert.equal(await fieldsDisabled(page), false, "the controls stay usable during a save");
    // Changed and changed back: nothing remains to send. Two other changes queue.
    await pick(page, "upscaling", "NVIDIA DLSS");
    await pick(page, "upscaling", "Linear");
    await pick(page, "resolution", "2560 × 1440");
    await pick(page, "fullscreen", "Fullscreen");
    assert.equal((await saves(page)).length, 1);
    await page.evaluate(() => window.__fake.finishSave());
    await ui.settle(page);
    await page.evaluate(() => window.__fake.finishSave());
    await ui.settle(page);
    const [first, second] = await saves(page);
    assert.deepEqual(first.changes, { graphics_detail: "low" });
    assert.equal(first.expected.graphics_detail, "high");
    assert.deepEqual(second.changes, { resolution: "r2560x1440", fullscreen: true });
    assert.equal(second.expected.graphics_detail, "low");
    assert.equal(second.expected.resolution, "desktop");
    assert.equal((await saves(page)).length, 2);
    assert.equal(await status(page), SAVED_STATUS);
  });
});

test("a key changed in the file behind the page is refused on save, kept on screen, and reloaded on reselect", async () => {
  await withSettings(DEFAULTS, async (page) => {
    await openSettings(page);
    await page.evaluate(() => Object.assign(window.__fake.settingsFile, { upscaling: "fsr31", graphics_detail: "medium" }));
    // Another key saves without a conflict and the other program's change stays in the file.
    await pick(page, "resolution", "1600 × 900");
    assert.equal(await status(page), SAVED_STATUS);
    await pick(page, "upscaling", "NVIDIA DLSS");
    assert.equal(await status(page), CONFLICT);
    assert.equal(await controlText(page, "upscaling"), "NVIDIA DLSS");
    const file = await fakeState(page, "settingsFile");
    assert.deepEqual([file.resolution, file.upscaling, file.graphics_detail], ["r1600x900", "fsr31", "medium"]);
    // The next change sends every pending change again.
    await pick(page, "graphics_detail", "Low");
    assert.deepEqual((await saves(page)).at(-1).changes, { upscaling: "dlss", graphics_detail: "low" });
    await page.click("button[data-setting=game-settings]");
    await ui.settle(page);
    assert.equal(await controlText(page, "upscaling"), "AMD FSR 3.1");
    assert.equal(await controlText(page, "graphics_detail"), "Medium");
    assert.equal(await status(page), DEFAULT_STATUS);
  });
});

test("a refused save stays pending and a refusal is shown as the native side words it", async () => {
  await withSettings(DEFAULTS, async (page) => {
    await openSettings(page);
    await setFake(page, "saveRefusal", "Another operation is in progress.");
    await pick(page, "graphics_detail", "Low");
    assert.equal(await status(page), "Another operation is in progress.");
    // Reopening the section after a refusal reads the file and discards the pending change.
    await page.click("button[data-setting=game-settings]");
    await ui.settle(page);
    assert.equal(await controlText(page, "graphics_detail"), "High");
    await tab(page, "Audio & Voice").click();
    // 256 characters outside ASCII pass the field's limit; the native side counts bytes.
    const long = "é".repeat(260);
    await page.fill("#game-microphone", long);
    assert.equal((await page.inputValue("#game-microphone")).length, 256);
    await setFake(page, "saveRefusal", "A game setting has an invalid value.");
    await page.locator("#game-microphone").blur();
    await ui.settle(page);
    assert.equal(await status(page), "A game setting has an invalid value.");
    assert.equal((await saves(page)).at(-1).changes.microphone, "é".repeat(256));
  });
});

test("a game session locks the form, lets the running save finish, and saves the rest when it ends", async () => {
  await withSettings(DEFAULTS, async (page) => {
    await openSettings(page);
    await setFake(page, "holdSaves", true);
    await pick(page, "graphics_detail", "Low");
    await pick(page, "resolution", "1280 × 800");
    await ui.setSnapshot(page, ui.snapshotWith({ running: true, connecting: true, busy: false, notice: "Game running" }));
    await ui.advance(page, 500);
    assert.equal(await status(page), LOCKED_STATUS);
    assert.equal(await fieldsDisabled(page), true);
    await page.evaluate(() => window.__fake.finishSave());
    await ui.settle(page);
    assert.equal((await saves(page)).length, 1, "the loop stops under the lock");
    assert.equal(await status(page), LOCKED_STATUS);
    await setFake(page, "holdSaves", false);
    await ui.setSnapshot(page, ui.snapshotWith({}));
    await ui.advance(page, 500);
    const sent = await saves(page);
    assert.deepEqual(sent.map((s) => s.changes), [{ graphics_detail: "low" }, { resolution: "r1280x800" }]);
    assert.equal(await status(page), SAVED_STATUS);
    assert.equal(await fieldsDisabled(page), false);
    assert.deepEqual(await ui.calls(page, "read_game_settings"), ["read_game_settings"]);
    // With nothing pending, the end of the next session reads the file again.
    await ui.setSnapshot(page, ui.snapshotWith({ connecting: true, busy: true }));
    await ui.advance(page, 500);
    await ui.setSnapshot(page, ui.snapshotWith({}));
    await ui.advance(page, 500);
    assert.deepEqual(await ui.calls(page, "read_game_settings"), ["read_game_settings", "read_game_settings"]);
    assert.equal(await status(page), DEFAULT_STATUS);
  });
});

test("changes left pending under the lock save when it lifts, with the dialog closed or another section shown", async () => {
  const away = {
    closed: (page) => ui.closing(page, "settings", () => page.click("#settings .cap button[data-dismiss]")),
    installation: (page) => page.click("button[data-setting=installation]"),
  };
  for (const [name, leave] of Object.entries(away)) {
    await withSettings(DEFAULTS, async (page) => {
      await openSettings(page);
      await setFake(page, "holdSaves", true);
      await pick(page, "graphics_detail", "Low");
      await pick(page, "resolution", "1280 × 800");
      await ui.setSnapshot(page, ui.snapshotWith({ running: true, notice: "Game running" }));
      await ui.advance(page, 500);
      await page.evaluate(() => window.__fake.finishSave());
      await ui.settle(page);
      await leave(page);
      await ui.settle(page);
      await setFake(page, "holdSaves", false);
      await ui.setSnapshot(page, ui.snapshotWith({}));
      await ui.advance(page, 500);
      const sent = (await saves(page)).map((s) => s.changes);
      assert.deepEqual(sent, [{ graphics_detail: "low" }, { resolution: "r1280x800" }], name);
      assert.equal((await fakeState(page, "settingsFile")).resolution, "r1280x800", name);
      assert.equal(await status(page), SAVED_STATUS, name);
      // Showing the section again shows the file, which now holds the change.
      if (name === "closed") await openSettings(page);
      else await page.click("button[data-setting=game-settings]");
      await ui.settle(page);
      assert.equal(await controlText(page, "resolution"), "1280 × 800", name);
    });
  }
});

test("a save answered without the sent values ends the loop after that round, the change kept pending", async () => {
  await withSettings(DEFAULTS, async (page) => {
    await openSettings(page);
    // Enough unconfirmed answers that a loop which never stops would be seen sending them all.
    await setFake(page, "unconfirmedSaves", 50);
    await pick(page, "graphics_detail", "Low");
    assert.equal((await saves(page)).length, 1);
    assert.equal(await status(page), CONFLICT);
    assert.equal(await controlText(page, "graphics_detail"), "Low");
    // Reopening the section reads the file, as after any refused save.
    await page.click("button[data-setting=game-settings]");
    await ui.settle(page);
    assert.equal(await controlText(page, "graphics_detail"), "High");
  });
});

test("the list opens with the keyboard, finds labels by their first character and closes on Escape", async () => {
  await withSettings(DEFAULTS, async (page) => {
    await openSettings(page);
    const active = () =>
      page.evaluate(() => document.querySelector("#game-setting-options .active-option")?.textContent ?? null);
    const listShown = () => page.locator("#game-setting-options").isVisible();
    await page.focus("#game-render_distance_m");
    await page.keyboard.press("ArrowDown");
    assert.equal(await listShown(), true);
    assert.equal(await page.locator("#game-render_distance_m").getAttribute("aria-expanded"), "true");
    assert.equal(await active(), "2,000 m");
    assert.equal(
      await page.locator("#game-render_distance_m").getAttribute("aria-activedescendant"),
      "game-setting-options-4",
    );
    assert.equal(await page.locator("#game-setting-options-4").getAttribute("aria-selected"), "true");
    await page.keyboard.press("m");
    assert.equal(await active(), "2,000 m");
    await page.keyboard.press("1");
    assert.equal(await active(), "100 m");
    await page.keyboard.press("End");
    assert.equal(await active(), "8,000 m");
    await page.keyboard.press("ArrowDown");
    assert.equal(await active(), "8,000 m", "the last option stops the move");
    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowDown");
    assert.equal(await active(), "250 m");
    await page.keyboard.press("Escape");
    await ui.settle(page);
    assert.equal(await listShown(), false);
    assert.equal(await page.locator("#settings").evaluate((d) => d.open), true, "the first Escape closes only the list");
    assert.deepEqual(await saves(page), []);
    // Space chooses the active option and does not open the list again on its release.
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Space");
    await ui.settle(page);
    assert.equal(await listShown(), false);
    assert.equal(await controlText(page, "render_distance_m"), "4,000 m");
    await page.focus("#game-resolution");
    await page.keyboard.press("Enter");
    assert.equal(await listShown(), true);
    await page.keyboard.press("r");
    assert.equal(await active(), "Automatic");
    await page.keyboard.press("1");
    assert.equal(await active(), "1280 × 720");
    await page.keyboard.press("Enter");
    await ui.settle(page);
    assert.deepEqual((await saves(page)).map((s) => s.changes), [{ render_distance_m: 4000 }, { resolution: "r1280x720" }]);
    await page.keyboard.press("Escape");
    await ui.settle(page);
    assert.equal(await page.locator("#settings").evaluate((d) => d.open), false);
  });
});

test("a list near the bottom of the window opens above its trigger; a value outside the options shows the first", async () => {
  const file = { ...DEFAULTS, compass_markers: "some" };
  await withSettings(
    file,
    async (page) => {
      await openSettings(page);
      await tab(page, "Interface").click();
      assert.equal(await controlText(page, "compass_markers"), "All");
      await tab(page, "Controls").click();
      await inView(page, "FlightBrake", "end");
      await page.click("#game-FlightBrake");
      const trigger = await page.locator("#game-FlightBrake").boundingBox();
      const list = await page.locator("#game-setting-options").boundingBox();
      assert.equal(Math.round(list.x), Math.round(trigger.x));
      assert.equal(Math.round(list.width), Math.round(trigger.width));
      assert.equal(Math.round(list.height), 146);
      assert.equal(Math.round(trigger.y - 3 - list.height), Math.round(list.y), "opens 3px above its trigger");
      // Moving the pane closes the list; nothing was chosen, so nothing is sent.
      await page.locator("#game-settings").evaluate((pane) => pane.dispatchEvent(new Event("scroll")));
      assert.equal(await page.locator("#game-setting-options").isVisible(), false);
      assert.equal(await page.locator("#game-FlightBrake").getAttribute("aria-expanded"), "false");
      assert.deepEqual(await saves(page), []);
    },
    { viewport: { width: 1220, height: 600 } },
  );
});

describeFilm();

// The service host serves one home video, so the background film plays behind the signed-in page.
function describeFilm() {
  let host;
  let recorder;
  before(async () => {
    host = await startServiceHost();
    recorder = await ui.launchBrowser();
    host.routes = {
      [NEWS_PATH]: feedReply({ schema: 1, tessivar: [], home: [{ src: "home.webm", poster: "home.png", title: "Home", caption: "Home" }] }),
      [`${MEDIA_PATH}footage/home.webm`]: { body: await webmClip(recorder), type: "video/webm" },
      [`${MEDIA_PATH}footage/home.png`]: { body: png(), type: "image/png" },
    };
  });
  after(async () => {
    host.close();
    await recorder.close();
  });

  test("the background film pauses as the settings dialog opens", async () => {
    await withPage({ service: host }, async (page) => {
      await useSettingsFile(page, DEFAULTS);
      const film = (paused) => page.waitForFunction((p) => document.querySelector(".film video").paused === p, paused, { timeout: 0 });
      await film(false);
      await page.click("#profile-button");
      // Paused by the Settings item itself, in the same task, not by a later media event or poll.
      const pausedAtOnce = await page.evaluate(() => {
        document.getElementById("profile-settings").click();
        return document.querySelector(".film video").paused;
      });
      assert.equal(pausedAtOnce, true);
      await page.keyboard.press("Escape");
      await film(false);
    });
  });
}
