// Shell mode: the start sequence, the 500 ms poll, the 30 s services tick, the refresh rules and
// the toast.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();

test("start: the maximized query, a first poll, a launcher check and a refresh, then a poll every 500 ms", async () => {
  await withPage({}, async (page) => {
    // The signed-in pilot's portrait is asked for alongside; it is not part of the start sequence.
    const startCalls = (await ui.calls(page)).filter((c) => c !== "profile_portrait");
    assert.deepEqual(startCalls, ["snapshot", "check_launcher_update", "refresh", "snapshot"]);
    assert.deepEqual(await page.evaluate(() => window.__fake.windowCalls), ["isMaximized"]);
    await ui.clearCalls(page);
    await ui.advance(page, 2000);
    assert.deepEqual(await ui.calls(page), ["snapshot", "snapshot", "snapshot", "snapshot"]);
  });
});

test("the services tick refreshes while visible, and while hidden only during an operation", async () => {
  await withPage({}, async (page) => {
    await ui.clearCalls(page);
    await ui.advance(page, 30000);
    assert.equal((await ui.calls(page, "refresh")).length, 1);
    await page.evaluate(() => window.__fake.setVisibility("hidden"));
    assert.equal(await page.evaluate(() => document.body.classList.contains("background-paused")), true);
    await ui.clearCalls(page);
    await ui.advance(page, 30000);
    assert.equal((await ui.calls(page, "refresh")).length, 0);
    await ui.setSnapshot(page, ui.snapshotWith({ busy: true, notice: "" }));
    await ui.advance(page, 30000);
    assert.equal((await ui.calls(page, "refresh")).length, 1);
  });
});

test("becoming visible again refreshes at once and checks the launcher when 10 s have passed", async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => window.__fake.setVisibility("hidden"));
    await ui.advance(page, 11000);
    await ui.clearCalls(page);
    await page.evaluate(() => window.__fake.setVisibility("visible"));
    await ui.settle(page);
    assert.equal(await page.evaluate(() => document.body.classList.contains("background-paused")), false);
    assert.deepEqual((await ui.calls(page)).filter((c) => c !== "snapshot"), ["refresh", "check_launcher_update"]);
  });
});

test("a poll that sees busy end refreshes and checks the launcher; running ending alone only checks", async () => {
  await withPage({}, async (page) => {
    await ui.advance(page, 11000);
    await ui.setSnapshot(page, ui.snapshotWith({ busy: true, notice: "" }));
    await ui.advance(page, 500);
    await ui.clearCalls(page);
    await ui.setSnapshot(page, ui.snapshotWith({}));
    await ui.advance(page, 500);
    assert.deepEqual((await ui.calls(page)).filter((c) => c !== "snapshot"), ["check_launcher_update", "refresh"]);

    await ui.setSnapshot(page, ui.snapshotWith({ running: true, notice: "Game running" }));
    await ui.advance(page, 11000);
    await ui.clearCalls(page);
    await ui.setSnapshot(page, ui.snapshotWith({}));
    await ui.advance(page, 500);
    // The game stopping also asks for the portrait again at once.
    const afterRunning = (await ui.calls(page)).filter((c) => c !== "snapshot" && c !== "profile_portrait");
    assert.deepEqual(afterRunning, ["check_launcher_update"]);
  });
});

test("only one refresh runs at a time", async () => {
  await withPage({ replies: { refresh: { hold: true } } }, async (page) => {
    // The start's refresh is still open; the services tick and the button add none.
    await ui.advance(page, 30000);
    await page.evaluate(() => document.getElementById("check-updates").click());
    await ui.settle(page);
    assert.equal((await ui.calls(page, "refresh")).length, 1);
    await page.evaluate(() => window.__fake.release("refresh", { value: null }));
    await ui.advance(page, 30000);
    assert.equal((await ui.calls(page, "refresh")).length, 2);
  });
});

test("a failed refresh shows its sentence and the next successful one hides it", async () => {
  const failure = "Realm service unavailable. Check your connection and retry.";
  await withPage({ replies: { refresh: { error: failure } } }, async (page) => {
    assert.equal(await ui.toastText(page), failure);
    await ui.setReply(page, "refresh", { value: null });
    await ui.advance(page, 30000);
    assert.equal(await ui.toastText(page), null);
  });
});

test("a successful refresh leaves a toast that replaced the refresh failure", async () => {
  const failure = "Update service unavailable. Check your connection and retry.";
  await withPage({ replies: { refresh: { error: failure }, open_folder: { error: "Could not open folder." } } }, async (page) => {
    await page.evaluate(() => document.getElementById("open-install").click());
    await ui.settle(page);
    assert.equal(await ui.toastText(page), "Could not open folder.");
    await ui.setReply(page, "refresh", { value: null });
    await ui.advance(page, 5000);
    await page.evaluate(() => document.getElementById("check-updates").click());
    await ui.settle(page);
    assert.equal(await ui.toastText(page), "Could not open folder.");
  });
});

test("a failing poll keeps a toast with its error on screen", async () => {
  await withPage({}, async (page) => {
    await ui.setReply(page, "snapshot", { error: "Command bridge unavailable." });
    await ui.advance(page, 500);
    assert.equal(await ui.toastText(page), "Command bridge unavailable.");
    await ui.advance(page, 6000);
    assert.equal(await ui.toastText(page), "Command bridge unavailable.");
    await ui.setReply(page, "snapshot", { value: ui.snapshotWith({}) });
    await ui.advance(page, 6600);
    assert.equal(await ui.toastText(page), null);
  });
});

test("two toasts within 6.5 s: the second text stays until 6.5 s after it", async () => {
  await withPage({ replies: { open_folder: { error: "Could not open folder." }, verify_game: { error: "Another operation is in progress." } } }, async (page) => {
    await page.evaluate(() => document.getElementById("open-install").click());
    await ui.advance(page, 3000);
    await page.evaluate(() => document.getElementById("repair").click());
    await ui.advance(page, 4000);
    assert.equal(await ui.toastText(page), "Another operation is in progress.");
    await ui.advance(page, 2600);
    assert.equal(await ui.toastText(page), null);
  });
});

test("a toast raised in the open settings dialog moves back to the page when it closes", async () => {
  await withPage({ replies: { open_folder: { error: "Could not open folder." } } }, async (page) => {
    await page.evaluate(() => document.getElementById("settings").showModal());
    await page.evaluate(() => {
      document.getElementById("installation").hidden = false;
      document.getElementById("open-install").click();
    });
    assert.equal(await ui.eventually(page, () => document.getElementById("toast").parentElement.id, "settings"), "settings");
    await page.keyboard.press("Escape");
    // The dialog's close event arrives as a browser task of its own, after the key press returns.
    assert.equal(await ui.eventually(page, () => document.getElementById("toast").parentElement.className, "shell"), "shell");
    assert.equal(await ui.toastText(page), "Could not open folder.");
  });
});

test("a toast raised while any dialog is open stands above it, readable, and returns to the page when it closes", async () => {
  const onTop = (page) =>
    page.evaluate(() => {
      const toast = document.getElementById("toast");
      const box = toast.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return [toast.parentElement.id, hit === toast || toast.contains(hit)];
    });
  for (const id of ["releases", "realm-panel", "performance-chart", "confirm"]) {
    await withPage({}, async (page) => {
      await page.evaluate((d) => document.getElementById(d).showModal(), id);
      await ui.animationsDone(page, `#${id}`);
      await ui.setReply(page, "snapshot", { error: "Launcher state unavailable." });
      await ui.advance(page, 500);
      assert.equal(await ui.toastText(page), "Launcher state unavailable.", id);
      assert.deepEqual(await onTop(page), [id, true], id);
      await page.evaluate((d) => document.getElementById(d).close(), id);
      assert.equal(await ui.eventually(page, () => document.getElementById("toast").parentElement.className, "shell"), "shell", id);
      assert.equal(await ui.toastText(page), "Launcher state unavailable.", id);
    });
  }
  // A confirmation over the settings dialog takes the toast, and gives it back to the settings
  // dialog when it closes.
  await withPage({}, async (page) => {
    await page.evaluate(() => {
      document.getElementById("settings").showModal();
      document.getElementById("confirm").showModal();
    });
    await ui.animationsDone(page, "#confirm");
    await ui.setReply(page, "snapshot", { error: "Launcher state unavailable." });
    await ui.advance(page, 500);
    assert.deepEqual(await onTop(page), ["confirm", true]);
    await page.evaluate(() => document.getElementById("confirm").close());
    assert.equal(await ui.eventually(page, () => document.getElementById("toast").parentElement.id, "settings"), "settings");
    assert.deepEqual(await onTop(page), ["settings", true]);
  });
});

test("before the first refresh has settled the Change folder button does nothing", async () => {
  await withPage({ replies: { refresh: { hold: true } } }, async (page) => {
    await page.evaluate(() => document.getElementById("change-location").click());
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "choose_install_folder"), []);
    await page.evaluate(() => window.__fake.release("refresh", { value: null }));
    await ui.advance(page, 0);
    await page.evaluate(() => document.getElementById("change-location").click());
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "choose_install_folder"), ["choose_install_folder"]);
  });
});

test("the policy admits the page's script by its hash and still blocks a foreign image", async () => {
  const policy = ui.pagePolicy();
  assert.match(policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);
  await withPage({}, async (page, opened) => {
    // The script ran under the policy (it polled); a request outside the policy is reported.
    assert.ok((await ui.calls(page, "snapshot")).length > 0);
    await page.evaluate(() => {
      const img = document.createElement("img");
      img.src = "https://elsewhere.invalid/x.png";
      document.body.append(img);
    });
    await page.waitForFunction(() => window.__fake.violations.length > 0);
    assert.match((await ui.policyClean(opened))[0], /img-src/);
    await page.evaluate(() => (window.__fake.violations.length = 0));
    opened.consoleErrors.length = 0;
  });
});

test("a poll that brings the snapshot already shown rewrites nothing on the page", async () => {
  const cases = [
    ["signed in, ready", {}],
    ["signed out", { account: null }],
    ["host unreachable", { latest: null, health: null, servicesReady: false, realmHealth: { tessivar: { checking: false, health: null }, ptr: { checking: false, health: null } } }],
    ["download running", { busy: true, notice: "", progress: { phase: "download", done: 1048576, total: 4194304, bytesPerSecond: 65536 } }],
    ["game running", { running: true, notice: "Game running" }],
  ];
  for (const [name, change] of cases) {
    await withPage({ snapshot: ui.snapshotWith(change) }, async (page) => {
      await ui.advance(page, 2000);
      await page.evaluate(() => {
        window.__mutations = [];
        new MutationObserver((records) => {
          for (const r of records) window.__mutations.push(`${r.type} ${r.target.id || r.target.nodeName} ${r.attributeName ?? ""}`);
        }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await ui.clearCalls(page);
      await ui.advance(page, 2000);
      assert.equal((await ui.calls(page, "snapshot")).length, 4, name);
      assert.deepEqual(await page.evaluate(() => window.__mutations), [], name);
    });
  }
});
