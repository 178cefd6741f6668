// The page opened without the shell: one preview render, no polling, commands refused.
import assert from "node:assert/strict";
import { test } from "node:test";
import { advance, pageSuite, text, toastText } from "./support.mjs";

const withPage = pageSuite();

test("without the shell the page renders the preview snapshot once and polls nothing", async () => {
  await withPage({ bridge: false }, async (page) => {
    assert.equal(await text(page, "#operation-title"), "Desktop launcher preview");
    assert.match(await text(page, "#operation-detail"), /desktop application/);
    assert.equal(await text(page, "#launch-label"), "Unavailable");
    assert.equal(await page.locator("#launch").isDisabled(), true);
    assert.equal(await page.getAttribute("#launch", "data-action"), "unavailable");
    assert.equal(await text(page, "#install-path"), "Open the desktop application to choose your game installation");
    assert.equal(await page.locator("#activity").isHidden(), true);
    // Nothing changes over the poll and services periods: no timers run against the missing shell.
    await page.evaluate(() => (document.getElementById("operation-title").textContent = "untouched"));
    await advance(page, 31000);
    assert.equal(await text(page, "#operation-title"), "untouched");
  });
});

test("without the shell the window buttons do nothing and actions show the preview refusal", async () => {
  await withPage({ bridge: false }, async (page) => {
    await page.click('[data-window="close"]');
    assert.equal(await page.locator("#confirm").isVisible(), false);
    await page.click("#open-discord");
    await page.click("#accept");
    await advance(page, 0);
    assert.equal(await toastText(page), "Open the desktop launcher to use this feature.");
    await advance(page, 7000);
    assert.equal(await toastText(page), null);
    await page.evaluate(() => document.getElementById("repair").click());
    await advance(page, 0);
    assert.equal(await toastText(page), "Open the desktop launcher to use this feature.");
  });
});
