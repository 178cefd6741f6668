// The toast among stacked dialogs: it stands in the dialog that is really on top, readable, and
// leaves every control of that dialog visible and clickable at the largest and smallest windows.
import assert from "node:assert/strict";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { openSettings, useSettingsFile } from "./settings-file.mjs";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();

// The editable view of a settings file without any settings: every default.
const SETTINGS_FILE = await import(pathToFileURL(process.env.QV_SETTINGS_SCHEMA).href).then(({ settingsSchema }) => {
  const settings = {};
  for (const field of Object.values(settingsSchema.groups).flat()) settings[field.id] = field.default;
  settings.bindings = Object.fromEntries(settingsSchema.bindings.map((b) => [b.id, b.default]));
  return settings;
});

const SIGNED_OUT = ui.snapshotWith({ account: null, notice: "" });
const POLL_FAILURE = "Launcher state unavailable.";
const REFUSAL = "Another operation is in progress.";
const SIZES = [
  { width: 1220, height: 820 },
  { width: 760, height: 600 },
];

// Where the toast stands and whether its centre is drawn above everything else there.
const toastPlace = (page) =>
  page.evaluate(() => {
    const toast = document.getElementById("toast");
    const box = toast.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { home: toast.parentElement.id || toast.parentElement.className, onTop: hit !== null && toast.contains(hit) };
  });

const isOpen = (page, id) => page.evaluate((d) => document.getElementById(d).open, id);

// Whether the element is the one a click at its centre reaches.
const reachable = (page, selector) =>
  page.evaluate((s) => {
    const element = document.querySelector(s);
    const box = element.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit !== null && element.contains(hit);
  }, selector);

async function raisePollFailure(page) {
  await ui.setReply(page, "snapshot", { error: POLL_FAILURE });
  await ui.advance(page, 500);
  assert.equal(await ui.toastText(page), POLL_FAILURE);
  await page.evaluate(() => delete window.__fake.replies.snapshot);
}

test("a sign-in that completes while a question is open keeps the question on top; the first realm opens after it", async () => {
  const questions = [
    ["#open-discord", "Open Discord?"],
    ['[data-window="close"]', "Close launcher?"],
  ];
  for (const [opener, question] of questions) {
    await withPage({ snapshot: SIGNED_OUT, replies: { sign_in: { hold: true }, select_realm: { error: REFUSAL } } }, async (page) => {
      await page.fill("#username", "ada");
      await page.fill("#password", "secret");
      await page.click("#login-submit");
      await ui.settle(page);
      await page.click(opener);
      assert.equal(await ui.text(page, "#question"), question, question);
      await ui.animationsDone(page, "#confirm");

      await ui.setSnapshot(page, ui.snapshotWith({ installed: null }));
      await page.evaluate(() => window.__fake.release("sign_in", { value: "" }));
      await ui.settle(page);
      assert.equal(await page.locator("#profile").isVisible(), true, question);
      // The sign-in has run to its end: the form's button is released last.
      assert.equal(await page.isDisabled("#login-submit"), false, question);
      // The question the pilot is answering stays on top and answerable; the panel waits.
      assert.equal(await isOpen(page, "realm-panel"), false, question);
      assert.equal(await reachable(page, "#accept"), true, question);
      await raisePollFailure(page);
      assert.deepEqual(await toastPlace(page), { home: "confirm", onTop: true }, question);

      await page.click("#confirm .actions [data-dismiss]");
      assert.equal(await ui.eventually(page, () => document.getElementById("realm-panel").open, true), true, question);
      assert.equal(await ui.text(page, "#realm-heading"), "Select your first realm", question);
      await ui.animationsDone(page, "#realm-panel");
      await page.click('.realm-card[data-realm="ptr"]');
      await ui.settle(page);
      assert.equal(await ui.toastText(page), REFUSAL, question);
      assert.deepEqual(await toastPlace(page), { home: "realm-panel", onTop: true }, question);
    });
  }
});

test("the toast follows the order in which dialogs opened, and falls back to the one beneath", async () => {
  // [opened first, opened over it]
  const stacks = [
    ["performance-chart", "realm-panel"],
    ["confirm", "realm-panel"],
    ["realm-panel", "confirm"],
    ["releases", "settings"],
    ["settings", "releases"],
    ["releases", "performance-chart"],
  ];
  for (const [below, above] of stacks) {
    const name = `${above} over ${below}`;
    await withPage({}, async (page) => {
      await page.evaluate(([first, second]) => {
        document.getElementById(first).showModal();
        document.getElementById(second).showModal();
      }, [below, above]);
      await ui.animationsDone(page, `#${above}`);
      await raisePollFailure(page);
      assert.deepEqual(await toastPlace(page), { home: above, onTop: true }, name);
      await page.evaluate((d) => document.getElementById(d).close(), above);
      assert.equal(await ui.eventually(page, () => document.getElementById("toast").parentElement.id, below), below, name);
      assert.deepEqual(await toastPlace(page), { home: below, onTop: true }, name);
    });
  }
});

// Each dialog that can hold a toast, opened as the pilot opens it, with the fewest controls it
// shows there, so that a dialog left empty cannot pass.
const DIALOGS = {
  "realm-panel": [3, (page) => page.click("#switch-realm")],
  confirm: [3, (page) => page.click("#open-discord")],
  releases: [3, (page) => page.click("#open-releases")],
  "performance-chart": [1, (page) => page.evaluate(() => document.getElementById("performance-chart").showModal())],
  settings: [12, openSettings],
  "settings installation": [
    7,
    async (page) => {
      await openSettings(page);
      await page.click('button[data-setting="installation"]');
    },
  ],
};

// Every shown control of the dialog, scrolled into view as the pilot would scroll to it, that a
// click somewhere on it does not reach: its box is probed at 25 points spread over it.
const coveredControls = (page, id) =>
  page.evaluate((dialogId) => {
    const dialog = document.getElementById(dialogId);
    const controls = dialog.querySelectorAll("button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])");
    const spread = [0.1, 0.3, 0.5, 0.7, 0.9];
    const covered = [];
    let shown = 0;
    for (const control of controls) {
      if (control.getClientRects().length === 0) continue;
      shown += 1;
      control.scrollIntoView({ block: "nearest", inline: "nearest" });
      const box = control.getBoundingClientRect();
      const reached = spread.every((x) =>
        spread.every((y) => {
          const hit = document.elementFromPoint(box.left + box.width * x, box.top + box.height * y);
          return hit !== null && control.contains(hit);
        }),
      );
      if (!reached) covered.push(control.id || control.getAttribute("aria-label") || control.textContent.trim().slice(0, 40));
    }
    return { shown, covered };
  }, id);

test("a toast in a dialog leaves every control of the dialog reachable, at the largest and smallest windows", async () => {
  for (const viewport of SIZES) {
    await withPage({ viewport }, async (page) => {
      await useSettingsFile(page, SETTINGS_FILE);
      for (const [name, [fewest, open]] of Object.entries(DIALOGS)) {
        const id = name.split(" ")[0];
        const row = `${name} at ${viewport.width}×${viewport.height}`;
        await open(page);
        await ui.animationsDone(page, `#${id}`);
        assert.equal(await isOpen(page, id), true, row);
        // A failing poll raises the toast again on every tick, so it can stay for good.
        await ui.setReply(page, "snapshot", { error: POLL_FAILURE });
        await ui.advance(page, 1000);
        assert.equal(await ui.toastText(page), POLL_FAILURE, row);
        assert.deepEqual(await toastPlace(page), { home: id, onTop: true }, row);
        const { shown, covered } = await coveredControls(page, id);
        assert.ok(shown >= fewest, `${row}: ${shown} controls`);
        assert.deepEqual(covered, [], row);
        // Still on top and readable once the controls have been scrolled to.
        assert.deepEqual(await toastPlace(page), { home: id, onTop: true }, row);
        await page.evaluate(() => delete window.__fake.replies.snapshot);
        await page.evaluate((d) => document.getElementById(d).close(), id);
        await ui.eventually(page, () => document.getElementById("toast").parentElement.className, "shell");
      }
    });
  }
});
