// The world view's realm lines and metrics, and the realm panel: opening, cards, switching.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { png, webmClip } from "./media.mjs";
import { MEDIA_PATH, NEWS_PATH, feedReply, startServiceHost } from "./service-host.mjs";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();
let host;
let recorder;
before(async () => {
  host = await startServiceHost();
  recorder = await ui.launchBrowser();
});
after(async () => {
  host.close();
  await recorder.close();
});

const online = (players, responseMs) => ({ online: true, protocol: 3, players, responseMs });
const offline = { online: false, protocol: 3, players: null, responseMs: null };

async function worldLine(page) {
  return page.evaluate(() => ({
    title: document.getElementById("realm-title").textContent,
    role: document.getElementById("realm-role").textContent,
    label: document.getElementById("switch-realm").getAttribute("aria-label"),
    health: document.getElementById("health").textContent,
    online: document.getElementById("health").classList.contains("online"),
    players: document.getElementById("players").textContent,
    latency: document.getElementById("latency").textContent,
  }));
}

async function card(page, realm) {
  return page.evaluate((r) => {
    const button = document.querySelector(`.realm-card[data-realm="${r}"]`);
    const field = (name) => button.querySelector(`[data-field="${name}"]`);
    return {
      pressed: button.getAttribute("aria-pressed"),
      busy: button.getAttribute("aria-busy"),
      switching: button.dataset.switching,
      disabled: button.disabled,
      selected: button.classList.contains("selected"),
      label: button.querySelector(".realm-select-label").textContent,
      authority: field("authority").textContent,
      authorityOnline: field("authority").classList.contains("online"),
      players: field("players").textContent,
      latency: field("latency").textContent,
    };
  }, realm);
}

test("the world view names the realm and reads its health from the snapshot", async () => {
  const rows = [
    [{}, { title: "Tessivar", role: "Persistent world", health: "Online", online: true, players: "120 pilots", latency: "42 ms" }],
    [{ selectedRealm: undefined }, { title: "Tessivar", role: "Persistent world", health: "Online", online: true, players: "120 pilots", latency: "42 ms" }],
    [{ selectedRealm: "", health: online(0, 7) }, { title: "Tessivar", role: "Persistent world", health: "Online", online: true, players: "0 pilots", latency: "7 ms" }],
    [
      { selectedRealm: "ptr", health: null, realmHealth: { tessivar: { checking: false, health: null }, ptr: { checking: true, health: null } } },
      { title: "PTR", role: "Public test realm", health: "Checking", online: false, players: "—", latency: "—" },
    ],
    [{ health: offline }, { title: "Tessivar", role: "Persistent world", health: "Unavailable", online: false, players: "—", latency: "—" }],
    [{ health: { online: "yes", players: "many", responseMs: -3 }, realmHealth: null }, { title: "Tessivar", role: "Persistent world", health: "Unavailable", online: false, players: "—", latency: "—" }],
  ];
  await withPage({}, async (page) => {
    for (const [change, expected] of rows) {
      await ui.setSnapshot(page, ui.snapshotWith(change));
      await ui.advance(page, 500);
      const { label, ...shown } = await worldLine(page);
      assert.deepEqual(shown, expected, JSON.stringify(change));
      assert.equal(label, `Switch realm, current realm: ${expected.title}`);
    }
  });
});

test("the cards read each realm's own view; only the selected one falls back to the snapshot's health", async () => {
  const snapshot = ui.snapshotWith({
    health: online(0, 30),
    realmHealth: { tessivar: { checking: true, health: null }, ptr: { checking: false, health: null } },
  });
  await withPage({ snapshot }, async (page) => {
    assert.deepEqual(await card(page, "tessivar"), {
      pressed: "true",
      busy: "false",
      switching: "false",
      disabled: false,
      selected: true,
      label: "Selected",
      authority: "Checking…",
      authorityOnline: true,
      players: "0 online",
      latency: "30 ms",
    });
    assert.deepEqual(await card(page, "ptr"), {
      pressed: "false",
      busy: "false",
      switching: "false",
      disabled: false,
      selected: false,
      label: "Select",
      authority: "Unavailable",
      authorityOnline: false,
      players: "Unavailable",
      latency: "—",
    });
    // While the probe runs, the world view still reads Online.
    assert.equal((await worldLine(page)).health, "Online");
  });
});

test("the panel opens only for a signed-in pilot, headed Choose a realm, and signing out closes it", async () => {
  await withPage({ snapshot: ui.snapshotWith({ account: null }) }, async (page) => {
    await page.evaluate(() => document.getElementById("switch-realm").click());
    assert.equal(await page.evaluate(() => document.getElementById("realm-panel").open), false);
    await ui.setSnapshot(page, ui.snapshotWith({}));
    await ui.advance(page, 500);
    await page.click("#switch-realm");
    assert.equal(await page.locator("#realm-panel").isVisible(), true);
    assert.equal(await ui.text(page, "#realm-heading"), "Choose a realm");
    assert.equal(await page.getAttribute("#switch-realm", "aria-expanded"), "true");
    await ui.animationsDone(page, "#realm-panel");
    await ui.screenshot(page, "realm-panel");
    await ui.closing(page, "realm-panel", async () => {
      await ui.setSnapshot(page, ui.snapshotWith({ account: null }));
      await ui.advance(page, 500);
    });
    assert.equal(await page.evaluate(() => document.getElementById("realm-panel").open), false);
    assert.equal(await page.getAttribute("#switch-realm", "aria-expanded"), "false");
  });
});

test("the switch button reads collapsed once the panel has closed, and at once where the page closes it", async () => {
  // [way, closes the open panel; where the page closes it itself, returns the button's state read
  // in that very task, before the browser has delivered the close event]
  const ways = [
    ["Escape", (page) => page.keyboard.press("Escape")],
    ["the close button", (page) => page.click("#realm-panel [data-dismiss]")],
    ["a click beside the panel", (page) => page.mouse.click(5, 400)],
    [
      "the selected realm",
      (page) =>
        page.evaluate(() => {
          document.querySelector('.realm-card[data-realm="tessivar"]').click();
          return document.getElementById("switch-realm").getAttribute("aria-expanded");
        }),
    ],
  ];
  await withPage({}, async (page) => {
    for (const [way, close] of ways) {
      await page.click("#switch-realm");
      assert.equal(await page.getAttribute("#switch-realm", "aria-expanded"), "true", way);
      let atOnce;
      await ui.closing(page, "realm-panel", async () => {
        atOnce = await close(page);
      });
      if (atOnce !== undefined) assert.equal(atOnce, "false", `${way}, in the same task`);
      assert.equal(await page.getAttribute("#switch-realm", "aria-expanded"), "false", way);
    }
  });
});

test("a click on the selected realm closes the panel and sends nothing", async () => {
  await withPage({}, async (page) => {
    await page.click("#switch-realm");
    await page.click('.realm-card[data-realm="tessivar"]');
    await ui.settle(page);
    assert.equal(await page.evaluate(() => document.getElementById("realm-panel").open), false);
    assert.deepEqual(await ui.calls(page, "select_realm"), []);
  });
});

test("a switch shows at once, locks the cards while it runs, and closes the panel when it succeeds", async () => {
  await withPage({ replies: { select_realm: { hold: true } } }, async (page) => {
    await page.click("#switch-realm");
    await page.click('.realm-card[data-realm="ptr"]');
    await ui.settle(page);
    const args = await page.evaluate(() => window.__fake.calls.filter((c) => c.command === "select_realm").map((c) => c.args));
    assert.deepEqual(args, [{ realm: "ptr" }]);
    const ptr = await card(page, "ptr");
    assert.deepEqual([ptr.label, ptr.busy, ptr.switching, ptr.disabled], ["Switching…", "true", "true", true]);
    assert.equal((await card(page, "tessivar")).disabled, true);
    assert.equal(await page.isDisabled("#switch-realm"), true);
    assert.equal(await page.getAttribute(".realm-options", "aria-busy"), "true");
    assert.equal(await ui.text(page, "#realm-switch-status"), "Switching to PTR…");
    assert.equal(await ui.text(page, "#activity-title"), "Switching to PTR");
    assert.equal(await page.isDisabled("#launch"), true);
    // Polls during the switch keep the requested state.
    await ui.advance(page, 500);
    assert.equal((await card(page, "ptr")).label, "Switching…");

    await ui.setSnapshot(page, ui.snapshotWith({ selectedRealm: "ptr", health: null }));
    await ui.clearCalls(page);
    await page.evaluate(() => window.__fake.release("select_realm", { value: null }));
    await ui.settle(page);
    assert.deepEqual((await ui.calls(page)).filter((c) => c !== "profile_portrait"), ["snapshot"]);
    assert.equal(await page.evaluate(() => document.getElementById("realm-panel").open), false);
    assert.equal(await ui.text(page, "#realm-switch-status"), "");
    assert.equal(await ui.text(page, "#realm-title"), "PTR");
    assert.deepEqual([(await card(page, "ptr")).label, (await card(page, "ptr")).disabled], ["Selected", false]);
  });
});

test("a refused switch is a toast and the panel stays open", async () => {
  const refusal = "Another operation is in progress.";
  await withPage({ replies: { select_realm: { error: refusal } } }, async (page) => {
    await page.click("#switch-realm");
    await page.click('.realm-card[data-realm="ptr"]');
    await ui.settle(page);
    assert.equal(await ui.toastText(page), refusal);
    // Drawn above the panel and its backdrop, where the pilot can read it.
    const readable = await page.evaluate(() => {
      const toast = document.getElementById("toast");
      const box = toast.getBoundingClientRect();
      return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === toast;
    });
    assert.equal(readable, true);
    assert.equal(await page.evaluate(() => document.getElementById("realm-panel").open), true);
    assert.equal((await card(page, "ptr")).label, "Select");
    assert.equal(await page.getAttribute(".realm-options", "aria-busy"), "false");
  });
});

test("the cards and the switch button are locked while busy, running, switching or launching", async () => {
  const rows = [
    [{ busy: true, notice: "" }, true],
    [{ running: true, notice: "Game running" }, true],
    [{ switchingRealm: "ptr" }, true],
    [{}, false],
  ];
  await withPage({}, async (page) => {
    for (const [change, locked] of rows) {
      await ui.setSnapshot(page, ui.snapshotWith(change));
      await ui.advance(page, 500);
      const states = await page.evaluate(() => [...document.querySelectorAll(".realm-card, #switch-realm")].map((b) => b.disabled));
      assert.deepEqual(states, [locked, locked, locked], JSON.stringify(change));
    }
  });
  // A launch request that is not yet answered locks them as well.
  await withPage({ replies: { play_game: { hold: true } } }, async (page) => {
    await page.click("#launch");
    await ui.settle(page);
    assert.equal(await page.isDisabled("#switch-realm"), true);
    await page.evaluate(() => window.__fake.release("play_game", { value: null }));
    await ui.settle(page);
    assert.equal(await page.isDisabled("#switch-realm"), false);
  });
});

test("Retry shows only for a signed-in pilot whose realm is not ready, and refreshes", async () => {
  const rows = [
    [{ account: null, health: offline }, true],
    [{}, true],
    [{ health: offline }, false],
    [{ servicesReady: false }, false],
    [{ health: offline, busy: true, notice: "" }, true],
    [{ health: offline, running: true }, true],
  ];
  await withPage({}, async (page) => {
    for (const [change, hidden] of rows) {
      await ui.setSnapshot(page, ui.snapshotWith(change));
      await ui.advance(page, 500);
      assert.equal(await page.evaluate(() => document.getElementById("retry").hidden), hidden, JSON.stringify(change));
    }
    await ui.setSnapshot(page, ui.snapshotWith({ health: offline }));
    await ui.advance(page, 500);
    await ui.clearCalls(page);
    await page.click("#retry");
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "refresh"), ["refresh"]);
  });
});

test("the background film pauses while the realm panel is open", async () => {
  const film = { src: "home.webm", poster: "home.png", title: "Home", caption: "Home" };
  host.routes = {
    [NEWS_PATH]: feedReply({ schema: 1, tessivar: [], home: [film] }),
    [`${MEDIA_PATH}footage/home.webm`]: { body: await webmClip(recorder), type: "video/webm" },
    [`${MEDIA_PATH}footage/home.png`]: { body: png(), type: "image/png" },
  };
  const paused = (page, value) =>
    page.waitForFunction((v) => document.querySelector(".film video").paused === v, value, { timeout: 0 });
  await withPage({ service: host }, async (page) => {
    await paused(page, false);
    await page.click("#switch-realm");
    // At once, not at the next poll's render.
    assert.equal(await page.evaluate(() => document.querySelector(".film video").paused), true);
    await page.keyboard.press("Escape");
    await paused(page, false);
  });
});
