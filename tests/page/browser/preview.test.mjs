// The page opened without the shell: one preview render, no polling, commands refused.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { advance, launchBrowser, openPage, policyClean, startServer, text, toastText } from "./support.mjs";

let browser;
let server;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.close();
});

test("without the shell the page renders the preview snapshot once and polls nothing", async () => {
  const opened = await openPage(browser, server, { bridge: false });
  const { page } = opened;
  try {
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
    assert.deepEqual(await policyClean(opened), []);
  } finally {
    await opened.close();
  }
});

test("without the shell the window buttons do nothing and actions show the preview refusal", async () => {
  const opened = await openPage(browser, server, { bridge: false });
  const { page } = opened;
  try {
    await page.click('[data-window="close"]');
    assert.equal(await page.locator("#confirm").isVisible(), false);
    await page.click("#open-discord");
    await page.click("#accept");
    await advance(page, 0);
    assert.equal(await toastText(page), "Open the desktop launcher to use this feature.");
    assert.deepEqual(await policyClean(opened), []);
  } finally {
    await opened.close();
  }
});
