// The launcher-update check's schedule, the prompt, the install request and its texts.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();

const OFFER = { version: "0.2.0", bytes: 5242880 };
const checks = async (page) => (await ui.calls(page, "check_launcher_update")).length;
const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event("focus")));

async function surface(page) {
  return page.evaluate(() => {
    const status = document.getElementById("launcher-update-status");
    return {
      launch: document.getElementById("launch").textContent,
      launchDisabled: document.getElementById("launch").disabled,
      title: document.getElementById("operation-title").textContent,
      detail: document.getElementById("operation-detail").textContent,
      status: status.hidden ? null : status.textContent,
      button: document.getElementById("update-launcher").textContent,
    };
  });
}

test("an answered check holds automatic checks for 60 s and resumed ones for 10 s", async () => {
  await withPage({}, async (page) => {
    assert.equal(await checks(page), 1);
    await ui.advance(page, 5000);
    await focus(page);
    await ui.settle(page);
    assert.equal(await checks(page), 1, "focus 5 s after the check");
    await ui.advance(page, 5000);
    await focus(page);
    await ui.settle(page);
    assert.equal(await checks(page), 2, "focus 10 s after the check");
    await ui.advance(page, 20000);
    assert.equal(await checks(page), 2, "the 30 s tick falls inside the 60 s wait");
    await ui.advance(page, 30000);
    assert.equal(await checks(page), 2, "the 60 s tick is 50 s after the focused check");
    await ui.advance(page, 30000);
    assert.equal(await checks(page), 3, "the 90 s tick");
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await ui.settle(page);
    assert.equal(await checks(page), 4, "the network coming back checks at once");
  });
});

test("a refused check is retried by the next 30 s tick and stays silent", async () => {
  await withPage({ replies: { check_launcher_update: { error: "Launcher update service unavailable." } } }, async (page) => {
    assert.equal(await checks(page), 1);
    await ui.advance(page, 30000);
    assert.equal(await checks(page), 2);
    assert.equal(await ui.toastText(page), null);
  });
});

test("no kind of check runs during an operation; its end brings a resumed check", async () => {
  await withPage({ snapshot: ui.snapshotWith({ busy: true, notice: "" }) }, async (page) => {
    assert.equal(await checks(page), 0);
    await page.evaluate(() => {
      document.getElementById("update-launcher").disabled = false;
      document.getElementById("update-launcher").click();
    });
    await focus(page);
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await ui.advance(page, 30000);
    assert.equal(await checks(page), 0);
    await ui.setSnapshot(page, ui.snapshotWith({}));
    await ui.advance(page, 500);
    assert.equal(await checks(page), 1);
  });
});

test("a bare version answer is an update without a size, offered even while the realm is unready", async () => {
  const snapshot = ui.snapshotWith({ servicesReady: false, account: null });
  await withPage({ snapshot, replies: { check_launcher_update: { value: "0.2.0" } } }, async (page) => {
    assert.deepEqual(await surface(page), {
      launch: "Update launcher",
      launchDisabled: false,
      title: "Launcher 0.2.0 available",
      detail: "Ready to install",
      status: "Launcher 0.2.0 available",
      button: "Update launcher",
    });
  });
});

test("a known update waits behind a running install", async () => {
  const snapshot = ui.snapshotWith({ busy: true, notice: "" });
  await withPage({ snapshot, replies: { check_launcher_update: { value: OFFER } } }, async (page) => {
    // The check at start was skipped; make one known by ending the operation.
    await ui.setSnapshot(page, ui.snapshotWith({}));
    await ui.advance(page, 500);
    assert.equal((await surface(page)).launch, "Update launcher");
    await ui.setSnapshot(page, ui.snapshotWith({ busy: true, notice: "" }));
    await ui.advance(page, 500);
    const busy = await surface(page);
    assert.deepEqual([busy.launch, busy.title, busy.status], ["Working…", "Ready to play", "Launcher 0.2.0 available · 5.0 MB download"]);
  });
});

test("a manual check says when the launcher is current, finds an update quietly, and reports a failure", async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => document.getElementById("update-launcher").click());
    await ui.settle(page);
    assert.equal(await ui.toastText(page), "Your launcher is up to date.");
    await ui.advance(page, 7000);

    await ui.setReply(page, "check_launcher_update", { error: "Launcher update service unavailable." });
    await page.evaluate(() => document.getElementById("update-launcher").click());
    await ui.settle(page);
    assert.equal(await ui.toastText(page), "Could not check for launcher updates. Try again.");
    await ui.advance(page, 7000);

    await ui.setReply(page, "check_launcher_update", { value: OFFER });
    await page.evaluate(() => document.getElementById("update-launcher").click());
    await ui.settle(page);
    assert.equal(await ui.toastText(page), null);
    assert.equal((await surface(page)).button, "Update launcher");
  });
});

test("the prompt installs the offered version and the dock follows its phases", async () => {
  await withPage({ replies: { check_launcher_update: { value: OFFER }, update_launcher: { hold: true } } }, async (page) => {
    assert.deepEqual(await surface(page), {
      launch: "Update launcher",
      launchDisabled: false,
      title: "Launcher 0.2.0 available",
      detail: "5.0 MB download · Ready to install",
      status: "Launcher 0.2.0 available · 5.0 MB download",
      button: "Update launcher",
    });
    await page.click("#launch");
    assert.equal(await ui.text(page, "#question"), "Update launcher");
    assert.equal(await ui.text(page, "#explanation"), "Install launcher 0.2.0 and restart?");
    await page.click("#accept");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "update_launcher"), ["update_launcher"]);
    const preparing = await surface(page);
    assert.deepEqual(
      [preparing.launch, preparing.launchDisabled, preparing.title, preparing.detail, preparing.status],
      ["Updating launcher…", true, "Preparing launcher update…", "Launcher 0.2.0", "Preparing launcher update…"],
    );
    assert.equal(await ui.text(page, "#activity-title"), "Preparing launcher update");
    assert.equal(await ui.text(page, "#activity-context"), "Launcher 0.2.0");

    const phases = [
      [{ phase: "prepare", done: 0, total: 0, bytesPerSecond: 0 }, "Preparing launcher update", "Preparing your download"],
      [{ phase: "download", done: 2621440, total: 5242880, bytesPerSecond: 1048576 }, "Downloading launcher · 50%", "2.5 MB / 5.0 MB · 2.5 MB left"],
      [{ phase: "verify", done: 0, total: 0, bytesPerSecond: 0 }, "Verifying launcher", "Checking downloaded files"],
      [{ phase: "activate", done: 0, total: 0, bytesPerSecond: 0 }, "Installing launcher", "Preparing to restart the launcher"],
    ];
    for (const [progress, title, detail] of phases) {
      await ui.setSnapshot(page, ui.snapshotWith({ busy: true, notice: "", progress }));
      await ui.advance(page, 500);
      const shown = await surface(page);
      assert.deepEqual([shown.title, shown.detail], [title, detail], progress.phase);
      assert.equal(shown.status, `${title.split(" · ")[0]} 0.2.0`);
    }
    const stages = await page.evaluate(() => [...document.querySelectorAll("#stages li")].map((li) => (li.hidden ? "(hidden)" : li.textContent)));
    assert.deepEqual(stages, ["Download", "Verify", "(hidden)", "Restart"]);
    // Checks stay away while the update runs.
    await ui.advance(page, 60000);
    assert.equal((await ui.calls(page, "check_launcher_update")).length, 1);
  });
});

test("a refused update offers a retry, and a later empty check clears it", async () => {
  const failure = "Launcher download or verification failed. Check your connection and retry.";
  await withPage({ replies: { check_launcher_update: { value: OFFER }, update_launcher: { error: failure } } }, async (page) => {
    await page.click("#launch");
    await page.click("#accept");
    await ui.settle(page);
    assert.equal(await ui.toastText(page), failure);
    const failed = await surface(page);
    assert.deepEqual(
      [failed.launch, failed.title, failed.detail, failed.status],
      ["Retry launcher update", "Launcher update failed", "Retry the update when you're ready.", `Update failed: ${failure} Retry using Update launcher.`],
    );
    await page.click("#launch");
    assert.equal(await ui.text(page, "#explanation"), "Install launcher 0.2.0 and restart?");
    await page.click("#confirm button.ghost");

    await ui.setReply(page, "check_launcher_update", { value: null });
    await ui.advance(page, 60000);
    const cleared = await surface(page);
    assert.deepEqual([cleared.launch, cleared.button, cleared.status], ["Play", "Check launcher", null]);
  });
});

test("an update that finds the launcher current clears the offer", async () => {
  await withPage({ replies: { check_launcher_update: { value: OFFER }, update_launcher: { value: "Your launcher is up to date." } } }, async (page) => {
    await page.click("#launch");
    await page.click("#accept");
    await ui.settle(page);
    assert.equal(await ui.toastText(page), "Your launcher is up to date.");
    assert.equal((await surface(page)).launch, "Play");
  });
});

test("a confirmation accepted after the offer changed installs nothing", async () => {
  await withPage({ replies: { check_launcher_update: { value: OFFER } } }, async (page) => {
    await page.click("#launch");
    await ui.setReply(page, "check_launcher_update", { value: { version: "0.3.0", bytes: null } });
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await ui.settle(page);
    await page.click("#accept");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "update_launcher"), []);
    await ui.clearCalls(page);
    await page.click("#launch");
    assert.equal(await ui.text(page, "#explanation"), "Install launcher 0.3.0 and restart?");
  });
});

test("a confirmation accepted after an operation has started installs nothing", async () => {
  await withPage({ replies: { check_launcher_update: { value: OFFER } } }, async (page) => {
    await page.click("#launch");
    await ui.setSnapshot(page, ui.snapshotWith({ busy: true, notice: "" }));
    await ui.advance(page, 500);
    await page.click("#accept");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "update_launcher"), []);
    assert.equal((await surface(page)).launch, "Working…");
  });
});

test("a check answered after the update has started is dropped", async () => {
  await withPage({ replies: { check_launcher_update: { value: OFFER }, update_launcher: { hold: true } } }, async (page) => {
    // A reconnection check is still open when the update is accepted.
    await ui.setReply(page, "check_launcher_update", { hold: true });
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await ui.settle(page);
    await page.click("#launch");
    await page.click("#accept");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "update_launcher"), ["update_launcher"]);
    await page.evaluate(() => window.__fake.release("check_launcher_update", { value: null }));
    await ui.settle(page);
    assert.equal((await surface(page)).detail, "Launcher 0.2.0");
    await page.evaluate(() =>
      window.__fake.release("update_launcher", { error: "Launcher installation failed. Close other launcher windows and retry." }),
    );
    await ui.settle(page);
    await page.click("#launch");
    assert.equal(await ui.text(page, "#explanation"), "Install launcher 0.2.0 and restart?");
  });
});
