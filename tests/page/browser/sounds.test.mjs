// Interface sounds: which pointer, focus and click events sound, at which volume, and the off switch.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();

// Records every start of the page's players: which file and at what volume and position.
function recordPlays() {
  window.__plays = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    if (this instanceof HTMLAudioElement) window.__plays.push({ src: new URL(this.src).pathname, volume: this.volume, at: this.currentTime });
    return play.call(this);
  };
}

async function openRecording(page, stored) {
  await page.addInitScript(recordPlays);
  if (stored !== undefined) await page.evaluate((value) => localStorage.setItem("quorvanta.launcher.uiSounds", value), stored);
  await page.reload();
  await ui.settle(page);
}

const plays = (page) => page.evaluate(() => window.__plays.map((p) => p.volume));
const clearPlays = (page) => page.evaluate(() => (window.__plays.length = 0));
const HOVER = 0.1;
const CLICK = 0.24;

async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}

test("a click on an enabled button or its icon plays the click; script clicks and other targets play nothing", async () => {
  await withPage({}, async (page) => {
    await openRecording(page);
    await page.evaluate(() => document.querySelector('[data-window="minimize"]').click());
    await page.mouse.click(...(await centre(page, "#realm-title")));
    await page.mouse.click(600, 600);
    assert.deepEqual(await plays(page), []);
    // A disabled button sounds on nothing.
    await page.evaluate(() => (document.querySelector('[data-window="minimize"]').disabled = true));
    await page.mouse.click(...(await centre(page, '[data-window="minimize"]')));
    assert.deepEqual(await plays(page), []);
    await page.evaluate(() => (document.querySelector('[data-window="minimize"]').disabled = false));
    await page.mouse.move(600, 600);
    await clearPlays(page);
    // The pointer enters the button first (the page is already activated), then clicks.
    await page.click('[data-window="minimize"] svg');
    assert.deepEqual(await page.evaluate(() => window.__plays), [
      { src: "/assets/display_click-DhHY94WH.wav", volume: HOVER, at: 0 },
      { src: "/assets/display_click-DhHY94WH.wav", volume: CLICK, at: 0 },
    ]);
  });
});

// Every script the test runs in the page counts as a user gesture, so this page is only looked at
// once the pointer has moved.
test("before the user's first activation hovering plays nothing", async () => {
  const browser = await ui.launchBrowser();
  const server = await ui.startServer();
  try {
    const measuring = await browser.newPage({ viewport: { width: 1220, height: 820 } });
    await measuring.goto(server.url);
    const box = await measuring.locator("#open-releases").boundingBox();
    const context = await browser.newContext({ viewport: { width: 1220, height: 820 } });
    await context.addInitScript(recordPlays);
    const page = await context.newPage();
    // Nothing is run in the page before the first hover: a script run there counts as a user
    // gesture. The load event that goto waits for comes after the page's script has run.
    await page.goto(server.url);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.move(5, 500);
    assert.deepEqual(await plays(page), []);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    assert.deepEqual(await plays(page), [HOVER]);
  } finally {
    await browser.close();
    server.close();
  }
});

test("hovering sounds once per button entered, and not with a mouse button held", async () => {
  await withPage({}, async (page) => {
    await openRecording(page);
    await page.mouse.move(5, 500);
    await clearPlays(page);
    await page.mouse.move(...(await centre(page, "#open-releases svg")));
    await page.mouse.move(...(await centre(page, "#open-releases")), { steps: 4 });
    assert.deepEqual(await plays(page), [HOVER], "entering once, moving inside");
    await page.mouse.move(...(await centre(page, "#open-discord")));
    assert.deepEqual(await plays(page), [HOVER, HOVER], "straight onto another button");
    await clearPlays(page);
    await page.mouse.move(5, 500);
    await page.mouse.down();
    await page.mouse.move(...(await centre(page, "#open-releases")));
    await page.mouse.up();
    assert.deepEqual(await plays(page), [], "with a button held");
  });
});

test("keyboard focus sounds quietly, Enter on a button clicks, and a hidden page stays silent", async () => {
  await withPage({}, async (page) => {
    await openRecording(page);
    await page.focus("#switch-realm");
    await clearPlays(page);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "switch-realm");
    assert.deepEqual(await plays(page), [HOVER, HOVER]);
    await clearPlays(page);
    await page.focus("#open-releases");
    await clearPlays(page);
    await page.keyboard.press("Enter");
    // The click, then the focus of the opened dialog's close button.
    assert.equal((await plays(page))[0], CLICK);
    await page.keyboard.press("Escape");
    await clearPlays(page);
    await page.evaluate(() => window.__fake.setVisibility("hidden"));
    await page.mouse.click(...(await centre(page, "#open-discord")));
    assert.deepEqual(await plays(page), []);
  });
});

test("stored off silences every sound; any other stored text leaves them on", async () => {
  for (const [stored, sounds] of [
    ["off", false],
    ["OFF", true],
    ["", true],
    ["on", true],
  ]) {
    await withPage({}, async (page) => {
      await openRecording(page, stored);
      await page.mouse.click(...(await centre(page, "#open-discord")));
      assert.deepEqual(await plays(page), sounds ? [HOVER, CLICK] : [], JSON.stringify(stored));
    });
  }
});
