// The launch button's states and actions, the first-install confirmation and the Installation
// section's actions.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();

async function launchButton(page) {
  return page.evaluate(() => {
    const button = document.getElementById("launch");
    return { action: button.dataset.action, label: button.textContent, disabled: button.disabled };
  });
}

const latestAt = (sequence) => ({ ...ui.snapshotWith({}).latest, sequence });
const offline = { online: false, protocol: 3, players: 0, responseMs: 40 };

test("the launch button follows the snapshot row by row", async () => {
  const rows = [
    [{ running: true, connecting: true, notice: "Game running" }, "running", "Game running", true],
    [{ connecting: true, busy: true, notice: "Connecting to the realm…" }, "connecting", "Connecting…", true],
    [{ busy: true, notice: "" }, "busy", "Working…", true],
    [{ servicesReady: false }, "unavailable", "Unavailable", true],
    [{ account: null }, "signin", "Sign in to play", false],
    [{ latest: null }, "check", "Check for updates", false],
    [{ installed: null }, "install", "Install game", false],
    [{ installed: { ...ui.snapshotWith({}).installed, sequence: 6 } }, "incompatible", "Realm build mismatch", true],
    [{ installed: { ...ui.snapshotWith({}).installed, sequence: 4 } }, "update", "Update game", false],
    [{}, "play", "Play", false],
    [{ health: offline }, "play", "Play", true],
    [{ switchingRealm: "ptr" }, "play", "Play", true],
  ];
  await withPage({}, async (page) => {
    for (const [change, action, label, disabled] of rows) {
      await ui.setSnapshot(page, ui.snapshotWith(change));
      await ui.advance(page, 500);
      assert.deepEqual(await launchButton(page), { action, label, disabled }, JSON.stringify(change));
    }
    // While the action is sign-in the button is out of view and the dock is smaller.
    await ui.setSnapshot(page, ui.snapshotWith({ account: null }));
    await ui.advance(page, 500);
    assert.equal(await page.locator("#launch").isVisible(), false);
    const dock = await page.locator(".launch-dock").boundingBox();
    assert.equal(Math.round(dock.height), 82);
  });
});

test("play sends play_game once, with the button disabled before the request leaves", async () => {
  await withPage({ replies: { play_game: { hold: true } } }, async (page) => {
    await ui.clearCalls(page);
    await page.click("#launch");
    await ui.settle(page);
    assert.equal(await page.locator("#launch").isDisabled(), true);
    await page.evaluate(() => document.getElementById("launch").click());
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "play_game"), ["play_game"]);
    await page.evaluate(() => window.__fake.release("play_game", { value: null }));
    await ui.settle(page);
    assert.equal(await page.locator("#launch").isDisabled(), false);
  });
});

test("a refused play shows the sentence and polls at once", async () => {
  await withPage({ replies: { play_game: { error: "Sign in to play." } } }, async (page) => {
    await ui.clearCalls(page);
    await page.click("#launch");
    await ui.settle(page);
    assert.equal(await ui.toastText(page), "Sign in to play.");
    assert.deepEqual(await ui.calls(page), ["play_game", "snapshot"]);
  });
});

test("an update of an installed build starts without confirmation", async () => {
  const snapshot = ui.snapshotWith({ installed: { ...ui.snapshotWith({}).installed, sequence: 4 } });
  await withPage({ snapshot }, async (page) => {
    await page.click("#launch");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "install_game"), ["install_game"]);
    assert.equal(await page.locator("#confirm").isVisible(), false);
  });
});

test("check for updates refreshes the realm's services", async () => {
  await withPage({ snapshot: ui.snapshotWith({ latest: null }) }, async (page) => {
    await ui.clearCalls(page);
    await page.click("#launch");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "refresh"), ["refresh"]);
  });
});

test("a first install is confirmed with realm, build, size and folder", async () => {
  const cases = [
    ["tessivar", 2147483648, "Tessivar · Build 5 · 2.0 GB"],
    ["ptr", 0, "PTR · Build 5"],
    ["tessivar", undefined, "Tessivar · Build 5"],
  ];
  for (const [realm, bytes, firstLine] of cases) {
    const latest = { ...latestAt(5), realm, package_bytes: bytes };
    if (bytes === undefined) delete latest.package_bytes;
    await withPage({ snapshot: ui.snapshotWith({ installed: null, selectedRealm: realm, latest }) }, async (page) => {
      await page.click("#launch");
      assert.equal(await ui.text(page, "#question"), "Install QuorVanta");
      assert.equal(await ui.text(page, "#accept"), "Install game");
      assert.equal(await ui.text(page, "#explanation"), `${firstLine}\n${ui.snapshotWith({}).root}`);
      const lines = await page.evaluate(() => document.getElementById("explanation").getClientRects()[0].height);
      assert.ok(lines > 30, "the line break shows as a second line");
      assert.deepEqual(await ui.calls(page, "install_game"), []);
      await page.click("#accept");
      await ui.settle(page);
      assert.deepEqual(await ui.calls(page, "install_game"), ["install_game"]);
    });
  }
});

test("an install confirmation that went stale sends nothing", async () => {
  const base = ui.snapshotWith({ installed: null });
  const changes = [
    ["a newer build", { latest: latestAt(6) }],
    ["another realm", { selectedRealm: "ptr" }],
    ["an operation started", { busy: true, notice: "" }],
  ];
  for (const [name, change] of changes) {
    await withPage({ snapshot: base }, async (page) => {
      await page.click("#launch");
      await ui.setSnapshot(page, { ...base, ...change });
      await ui.advance(page, 500);
      await page.click("#accept");
      await ui.settle(page);
      assert.equal(await ui.toastText(page), "Installation changed. Review the current build and try again.", name);
      assert.deepEqual(await ui.calls(page, "install_game"), [], name);
    });
  }
});

test("the Installation section's actions send their commands and show refusals", async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => {
      document.getElementById("settings").showModal();
      document.getElementById("installation").hidden = false;
    });
    await ui.clearCalls(page);
    await page.click("#repair");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page), ["verify_game", "snapshot"]);

    await ui.setReply(page, "verify_game", { error: "Close the game before updating or verifying files." });
    await ui.clearCalls(page);
    await page.click("#repair");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page), ["verify_game"]);
    assert.equal(await ui.toastText(page), "Close the game before updating or verifying files.");

    await ui.setReply(page, "choose_install_folder", { error: "Another operation is in progress." });
    await ui.clearCalls(page);
    await page.click("#change-location");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page), ["choose_install_folder", "snapshot"]);
    assert.equal(await ui.toastText(page), "Another operation is in progress.");

    await ui.clearCalls(page);
    await page.click("#open-install");
    await ui.settle(page);
    const sent = await page.evaluate(() => window.__fake.calls);
    assert.deepEqual(sent, [{ command: "open_folder", args: { folder: "install" } }]);
  });
});

test("while busy the folder and Discord buttons still work and the others are disabled", async () => {
  await withPage({ snapshot: ui.snapshotWith({ busy: true, notice: "", root: "" }) }, async (page) => {
    const states = await page.evaluate(() =>
      ["repair", "check-updates", "change-location", "update-launcher", "open-install", "open-discord"].map(
        (id) => document.getElementById(id).disabled,
      ),
    );
    assert.deepEqual(states, [true, true, true, true, false, false]);
    assert.equal(await ui.text(page, "#install-path"), "Desktop application required");
    await page.click("#open-discord");
    assert.equal(await ui.text(page, "#question"), "Open Discord?");
    assert.equal(await ui.text(page, "#explanation"), "Open the QuorVanta community in Discord?");
    await page.click("#accept");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "open_discord"), ["open_discord"]);
  });
});
