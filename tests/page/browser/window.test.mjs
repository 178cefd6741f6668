// The title bar's window buttons, the maximize button's state, and the dialog closing rules.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();

const windowCalls = (page) => page.evaluate(() => window.__fake.windowCalls);
const maximizeLabel = (page) => page.getAttribute('[data-window="maximize"]', "aria-label");
const maximizeShapes = (page) =>
  page.evaluate(() => [...document.querySelector('[data-window="maximize"] svg').children].map((n) => n.tagName));

test("maximize toggles the window and the button turns into restore and back", async () => {
  await withPage({}, async (page) => {
    assert.equal(await maximizeLabel(page), "Maximize");
    await page.click('[data-window="maximize"]');
    await ui.settle(page);
    assert.equal(await maximizeLabel(page), "Restore window");
    assert.deepEqual(await maximizeShapes(page), ["path", "rect"]);
    await page.click('[data-window="maximize"]');
    await ui.settle(page);
    assert.equal(await maximizeLabel(page), "Maximize");
    assert.deepEqual(await maximizeShapes(page), ["rect"]);
    assert.deepEqual(await windowCalls(page), ["isMaximized", "toggleMaximize", "isMaximized", "toggleMaximize", "isMaximized"]);
  });
});

test("a burst of resize events asks the window once, 80 ms after the last", async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => {
      window.__fake.windowCalls.length = 0;
      window.__fake.maximized = true;
      for (let i = 0; i < 5; i++) window.__fake.resize();
    });
    await ui.advance(page, 79);
    assert.deepEqual(await windowCalls(page), []);
    await page.evaluate(() => window.__fake.resize());
    await ui.advance(page, 80);
    assert.deepEqual(await windowCalls(page), ["isMaximized"]);
    assert.equal(await maximizeLabel(page), "Restore window");
  });
});

test("minimize reaches the window, and a failed window call shows a toast", async () => {
  await withPage({}, async (page) => {
    await page.click('[data-window="minimize"]');
    await ui.settle(page);
    assert.ok((await windowCalls(page)).includes("minimize"));
    await ui.setReply(page, "window.toggleMaximize", { error: "The window cannot be maximized." });
    await page.click('[data-window="maximize"]');
    await ui.settle(page);
    assert.equal(await ui.toastText(page), "The window cannot be maximized.");
  });
});

test("close asks first; during an operation it warns; only the accept button closes", async () => {
  await withPage({}, async (page) => {
    await page.click('[data-window="close"]');
    assert.equal(await ui.text(page, "#question"), "Close launcher?");
    assert.equal(await ui.text(page, "#explanation"), "Exit QuorVanta Launcher?");
    assert.equal(await ui.text(page, "#accept"), "Close launcher");
    await page.click("#confirm button.ghost");
    assert.equal(await page.locator("#confirm").isVisible(), false);

    await ui.setSnapshot(page, ui.snapshotWith({ busy: true, notice: "" }));
    await ui.advance(page, 500);
    const ways = [
      () => page.click('#confirm .cap button[data-dismiss]'),
      () => page.keyboard.press("Escape"),
      () => page.mouse.click(5, 400),
    ];
    for (const dismiss of ways) {
      await page.click('[data-window="close"]');
      assert.equal(await ui.text(page, "#explanation"), "An operation is in progress. Closing may interrupt it.");
      await ui.closing(page, "confirm", dismiss);
      assert.equal(await page.locator("#confirm").isVisible(), false);
    }
    assert.ok(!(await windowCalls(page)).includes("close"));
    await page.click('[data-window="close"]');
    await page.click("#accept");
    await ui.settle(page);
    assert.ok((await windowCalls(page)).includes("close"));
  });
});

test("a click inside the dialog's box closes nothing; a second question while one is open is dropped", async () => {
  await withPage({}, async (page) => {
    await page.click('[data-window="close"]');
    await ui.animationsDone(page, "#confirm");
    const box = await page.locator("#confirm").boundingBox();
    await page.mouse.click(box.x + 4, box.y + box.height - 4);
    assert.equal(await page.locator("#confirm").isVisible(), true);
    await page.evaluate(() => document.getElementById("open-discord").click());
    assert.equal(await ui.text(page, "#question"), "Close launcher?");
    await page.click("#accept");
    await ui.settle(page);
    const commands = await page.evaluate(() => window.__fake.calls.map((c) => c.command));
    assert.ok(!commands.includes("open_discord"));
  });
});
