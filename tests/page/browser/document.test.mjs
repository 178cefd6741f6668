// The document on its own: its load states before the script runs, its input limits, and the
// files it asks for.
import assert from "node:assert/strict";
import { test } from "node:test";
import { pageSuite, text } from "./support.mjs";

const withPage = pageSuite();

test("before the script runs the page shows its load states and no dialog, overlay or toast", async () => {
  await withPage({ withoutScript: true }, async (page) => {
    assert.equal(await text(page, "#operation-title"), "Checking for updates");
    assert.equal(await text(page, "#operation-detail"), "Connecting to Quorvanta services…");
    assert.equal(await text(page, "#launch-label"), "Checking…");
    assert.equal(await page.locator("#launch").isDisabled(), true);
    const visible = await page.evaluate(() =>
      ["#activity", "#toast", "#sign-in-visor", "#film-controls", "#progress-track", "#profile", "dialog"].filter((selector) =>
        [...document.querySelectorAll(selector)].some((element) => element.checkVisibility()),
      ),
    );
    assert.deepEqual(visible, []);
    const cards = await page.evaluate(() => [...document.querySelectorAll("[data-realm]")].map((card) => card.dataset.realm));
    assert.deepEqual(cards, ["tessivar", "ptr"]);
  });
});

test("the sign-in fields take at most 32 and 128 characters and are required", async () => {
  await withPage({ withoutScript: true }, async (page) => {
    await page.fill("#username", "u".repeat(40));
    await page.fill("#password", "p".repeat(140));
    const limits = await page.evaluate(() => [
      document.getElementById("username").value.length,
      document.getElementById("password").value.length,
    ]);
    assert.deepEqual(limits, [32, 128]);
    await page.fill("#username", "");
    assert.equal(await page.evaluate(() => document.getElementById("login-form").checkValidity()), false);
  });
});

// Besides the document's own files, the script loads the click sound and asks the service host
// (routed to a stand-in) for the news feed.
test("the page asks only for its own built files and the news feed, and the visor mark for none", async () => {
  await withPage({}, async (page, opened) => {
    await page.evaluate(() => document.fonts.ready);
    const asked = [...new Set(opened.requests)].sort();
    assert.deepEqual(asked, [
      "/assets/BarlowCondensed_700Bold-B8gd-ZdH.ttf",
      "/assets/DMMono_400Regular-CHcedrof.ttf",
      "/assets/IBMPlexSans_400Regular-rHdpeWlo.ttf",
      "/assets/IBMPlexSans_700Bold-DfEv2__I.ttf",
      "/assets/default-pilot-y7irFzhZ.jpg",
      "/assets/display_click-DhHY94WH.wav",
      "/assets/index-D2XfMK_N.js",
      "/assets/index-N64pmO37.css",
      "/assets/lockup-light-Chmj3xRE.png",
      "/index.html",
      "/ryvo/website/launcher-news.json",
    ]);
    const loaded = await page.evaluate(() => [...document.fonts].filter((font) => font.status === "loaded").map((f) => `${f.family} ${f.weight}`).sort());
    assert.deepEqual(loaded, ["Barlow 700", "DM normal", "Plex 700", "Plex normal"]);
  });
});

test("ids are unique and every ARIA reference and label names one of them", async () => {
  await withPage({ withoutScript: true }, async (page) => {
    const problems = await page.evaluate(() => {
      const ids = [...document.querySelectorAll("[id]")].map((element) => element.id);
      const duplicates = ids.filter((id, i) => ids.indexOf(id) !== i);
      const references = [...document.querySelectorAll("[aria-controls],[aria-labelledby],label[for]")].flatMap((element) =>
        ["aria-controls", "aria-labelledby", "for"].map((name) => element.getAttribute(name)).filter(Boolean),
      );
      const dangling = references.filter((id) => !document.getElementById(id));
      return { duplicates, dangling, references: references.length };
    });
    assert.deepEqual(problems.duplicates, []);
    assert.deepEqual(problems.dangling, []);
    assert.ok(problems.references >= 10);
  });
});
