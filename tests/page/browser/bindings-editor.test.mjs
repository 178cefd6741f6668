// The key bindings of the Controls category: the rows per control context, the swap and the
// reserved-key refusal when a key is chosen, and the whole bindings object saved as one change.
import assert from "node:assert/strict";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { controlText, fakeState, inView, openSettings, pick, saves, setFake, status, useSettingsFile } from "./settings-file.mjs";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();
const { settingsSchema } = await import(pathToFileURL(process.env.QV_SETTINGS_SCHEMA).href);

const DEFAULTS = {};
for (const field of Object.values(settingsSchema.groups).flat()) DEFAULTS[field.id] = field.default;
DEFAULTS.bindings = Object.fromEntries(settingsSchema.bindings.map((b) => [b.id, b.default]));

async function onControls(file, body) {
  await withPage({}, async (page) => {
    await useSettingsFile(page, file);
    await openSettings(page);
    await page.click(".game-settings-tabs button[data-category=Controls]");
    await body(page);
  });
}

test("the Controls category lists the sensitivity, then the bindings On Foot and Pilot in schema order", async () => {
  await onControls(DEFAULTS, async (page) => {
    const layout = await page.evaluate(() =>
      [...document.getElementById("game-settings-fields").children].map((node) =>
        node.matches(".game-setting-row") ? node.querySelector(".game-setting-control > *").id : `${node.tagName} ${node.textContent}`,
      ),
    );
    const ids = (context) => settingsSchema.bindings.filter((b) => b.context === context).map((b) => `game-${b.id}`);
    assert.deepEqual(layout, [
      "game-sensitivity",
      "H3 Key Bindings",
      "H4 On Foot",
      ...ids("On Foot"),
      "H4 Pilot",
      ...ids("Pilot"),
    ]);
    assert.equal(ids("On Foot").length, 35);
    assert.equal(await page.locator("h3.game-bindings-heading").count(), 1);
    assert.equal(await ui.text(page, "#game-FlightPitchUp-label"), "Pitch up");
    assert.equal(await controlText(page, "FlightPitchUp"), "Up");
    assert.equal(await page.locator("#game-Forward + output").count(), 0, "binding rows have no output");
    await page.click("#game-Forward");
    assert.equal(await page.locator("#game-setting-options [role=option]").count(), 46);
    await ui.screenshot(page, "settings-bindings");
  });
});

test("a key used in the same context swaps, and both travel in one change of all 48 bindings", async () => {
  await onControls(DEFAULTS, async (page) => {
    await pick(page, "Forward", "Q");
    assert.equal(await controlText(page, "Forward"), "Q");
    assert.equal(await controlText(page, "Variant"), "W");
    assert.equal(await controlText(page, "FlightForward"), "W");
    assert.equal(await controlText(page, "FlightRollLeft"), "Q");
    assert.equal(await page.evaluate(() => document.activeElement.id), "game-Forward", "focus returns to the new trigger");
    const [first] = await saves(page);
    assert.deepEqual(Object.keys(first.changes), ["bindings"]);
    assert.deepEqual(first.changes.bindings, { ...DEFAULTS.bindings, Forward: "Q", Variant: "W" });
    assert.deepEqual(Object.keys(first.changes.bindings), Object.keys(DEFAULTS.bindings));
    assert.deepEqual(first.expected.bindings, DEFAULTS.bindings);
    // The same key again sends nothing.
    await pick(page, "Forward", "Q");
    assert.equal((await saves(page)).length, 1);
  });
});

test("a reserved key is refused in the status line and the row keeps its key", async () => {
  await onControls(DEFAULTS, async (page) => {
    const scrollTop = () => page.locator("#game-settings").evaluate((pane) => pane.scrollTop);
    await inView(page, "FlightBrake");
    const before = await scrollTop();
    await pick(page, "FlightBrake", "1");
    assert.equal(await status(page), "1 is reserved for Hotbar slot 1 while piloting.");
    assert.ok(before > 0);
    assert.equal(await scrollTop(), before, "the rebuilt rows keep the pane where it was");
    assert.equal(await controlText(page, "FlightBrake"), "X");
    assert.equal(await page.evaluate(() => document.activeElement.id), "game-FlightBrake");
    assert.deepEqual(await saves(page), []);
  });
});

test("a refused bindings save stays pending and takes other changes down with it until the section is read again", async () => {
  const refusal = "A pilot key conflicts with an action available while seated.";
  const setSensitivity = async (page, value) => {
    await page.locator("#game-sensitivity").evaluate((s, v) => {
      s.value = v;
      s.dispatchEvent(new Event("change"));
    }, String(value));
    await ui.settle(page);
  };
  await onControls(DEFAULTS, async (page) => {
    // The launcher refuses these bindings each time they are sent, and the whole save with them.
    await setFake(page, "bindingsRefusal", refusal);
    // Allowed by the page: Inventory takes W, the key of the Pilot action Forward.
    await pick(page, "Forward", "I");
    assert.equal(await controlText(page, "Inventory"), "W");
    assert.equal(await status(page), refusal);
    await setSensitivity(page, 2);
    const last = (await saves(page)).at(-1).changes;
    assert.deepEqual(Object.keys(last).sort(), ["bindings", "sensitivity"]);
    assert.equal(last.sensitivity, 2);
    assert.equal(await status(page), refusal);
    assert.equal((await fakeState(page, "settingsFile")).sensitivity, DEFAULTS.sensitivity, "nothing of the refused save is written");
    // Selecting the section again reads the file and drops the pending bindings; then the
    // sensitivity alone saves.
    await page.click("[data-setting=game-settings]");
    await ui.settle(page);
    await page.click(".game-settings-tabs button[data-category=Controls]");
    assert.equal(await controlText(page, "Inventory"), "I");
    await setSensitivity(page, 2);
    assert.deepEqual(Object.keys((await saves(page)).at(-1).changes), ["sensitivity"]);
    assert.equal((await fakeState(page, "settingsFile")).sensitivity, 2);
  });
});

test("typing S in a key list makes S active; a stored key outside the list shows A", async () => {
  const file = { ...DEFAULTS, bindings: { ...DEFAULTS.bindings, Jump: "Escape" } };
  await onControls(file, async (page) => {
    assert.equal(await controlText(page, "Jump"), "A");
    await inView(page, "Jump");
    await page.focus("#game-Jump");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("s");
    assert.equal(await page.evaluate(() => document.querySelector("#game-setting-options .active-option").textContent), "S");
  });
});
