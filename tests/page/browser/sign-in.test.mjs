// The sign-in form, Remember me, the visor after a sign-in, the pilot's portrait, the profile
// menu and the sign-out question.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();

const SIGNED_OUT = ui.snapshotWith({ account: null, notice: "" });
const PORTRAIT = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

async function fillForm(page, username, password) {
  await page.fill("#username", username);
  await page.fill("#password", password);
}

const signInArgs = (page) =>
  page.evaluate(() => window.__fake.calls.filter((c) => c.command === "sign_in").map((c) => c.args));

const visorShown = (page) => page.evaluate(() => !document.getElementById("sign-in-visor").hidden);

async function portraitState(page) {
  return page.evaluate(() => {
    const image = document.getElementById("pilot-portrait");
    return { src: image.getAttribute("src"), fallback: image.classList.contains("default-portrait") };
  });
}

test("Remember me starts from the stored choice, else checked, and stores each change", async () => {
  const rows = [
    [null, true],
    ["on", true],
    ["off", false],
    ["yes", false],
  ];
  await withPage({ snapshot: SIGNED_OUT }, async (page) => {
    for (const [stored, checked] of rows) {
      await page.evaluate((value) => {
        if (value === null) localStorage.removeItem("quorvanta.launcher.rememberNext");
        else localStorage.setItem("quorvanta.launcher.rememberNext", value);
      }, stored);
      await page.reload();
      await ui.settle(page);
      assert.equal(await page.isChecked("#remember"), checked, String(stored));
    }
    await page.click("#remember");
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvanta.launcher.rememberNext")), "on");
    await page.click("#remember");
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvanta.launcher.rememberNext")), "off");
  });
});

test("a submit while the launcher is busy sends nothing and shows nothing", async () => {
  await withPage({ snapshot: { ...SIGNED_OUT, busy: true } }, async (page) => {
    assert.equal(await ui.text(page, "#activity-title"), "Restoring session");
    await fillForm(page, "ada", "secret");
    await page.evaluate(() => document.getElementById("login-form").requestSubmit());
    await ui.settle(page);
    assert.deepEqual(await ui.calls(page, "sign_in"), []);
    assert.equal(await ui.text(page, "#login-notice"), "");
    assert.equal(await page.inputValue("#password"), "secret");
  });
});

test("a sign-in sends the trimmed name and the exact password, empties the field, then opens the first realm", async () => {
  await withPage({ snapshot: SIGNED_OUT, replies: { sign_in: { hold: true } } }, async (page) => {
    await fillForm(page, "  ada  ", " pass word ");
    await page.click("#remember");
    await page.click("#login-submit");
    await ui.settle(page);
    assert.deepEqual(await signInArgs(page), [{ username: "ada", password: " pass word ", remember: false }]);
    assert.equal(await page.inputValue("#password"), "");
    assert.equal(await ui.text(page, "#login-notice"), "Signing in…");
    assert.equal(await page.isDisabled("#login-submit"), true);
    // A second submit while the first is in flight is ignored.
    await page.evaluate(() => document.getElementById("login-form").requestSubmit());
    await ui.settle(page);
    assert.equal((await ui.calls(page, "sign_in")).length, 1);
    assert.equal(await page.locator("#activity").isVisible(), false);

    await ui.setSnapshot(page, ui.snapshotWith({ installed: null }));
    await page.evaluate(() => window.__fake.release("sign_in", { value: "" }));
    await ui.settle(page);
    assert.equal(await ui.text(page, "#login-notice"), "");
    assert.equal(await page.locator("#login-form").isVisible(), false);
    assert.equal(await page.locator("#realm-panel").isVisible(), true);
    assert.equal(await ui.text(page, "#realm-heading"), "Select your first realm");
    assert.equal(await visorShown(page), false, "nothing installed: no visor");
    assert.equal(await page.isDisabled("#login-submit"), false);
  });
});

test("a warning from a sign-in is a toast and opens no realm panel", async () => {
  const warning = "Signed in, but the sign-in could not be saved on this computer.";
  await withPage({ snapshot: SIGNED_OUT, replies: { sign_in: { value: warning } } }, async (page) => {
    await ui.setSnapshot(page, ui.snapshotWith({ installed: null }));
    await fillForm(page, "ada", "secret");
    await page.click("#login-submit");
    await ui.settle(page);
    assert.equal(await ui.toastText(page), warning);
    assert.equal(await page.locator("#realm-panel").isVisible(), false);
    assert.equal(await page.locator("#profile").isVisible(), true);
  });
});

test("a refused sign-in shows its sentence, keeps the name and leaves the password empty", async () => {
  const refusal = "Invalid username or password.";
  await withPage({ snapshot: SIGNED_OUT, replies: { sign_in: { error: refusal } } }, async (page) => {
    await fillForm(page, "ada", "wrong");
    await page.click("#login-submit");
    await ui.settle(page);
    assert.equal(await ui.text(page, "#login-notice"), refusal);
    assert.equal(await page.inputValue("#username"), "ada");
    assert.equal(await page.inputValue("#password"), "");
    assert.equal(await page.isDisabled("#login-submit"), false);
  });
});

test("without the shell a submit shows that the desktop launcher is needed", async () => {
  await withPage({ bridge: false }, async (page) => {
    await fillForm(page, "ada", "secret");
    await page.click("#login-submit");
    await ui.settle(page);
    assert.equal(await ui.text(page, "#login-notice"), "Open the desktop launcher to use this feature.");
    assert.equal(await page.inputValue("#password"), "");
  });
});

test("the show-password button switches the field and its label", async () => {
  await withPage({ snapshot: SIGNED_OUT }, async (page) => {
    await page.click("#show-password");
    assert.equal(await page.getAttribute("#password", "type"), "text");
    assert.equal(await page.getAttribute("#show-password", "aria-label"), "Hide password");
    await page.click("#show-password");
    assert.equal(await page.getAttribute("#password", "type"), "password");
    assert.equal(await page.getAttribute("#show-password", "aria-label"), "Show password");
  });
});

test("signed out shows the form and hides the profile; signed in the reverse, with the pilot's labels", async () => {
  await withPage({ snapshot: SIGNED_OUT }, async (page) => {
    const look = () =>
      page.evaluate(() => {
        const button = document.getElementById("profile-button");
        return {
          form: !document.getElementById("login-form").hidden,
          world: !document.querySelector(".world").hidden,
          profile: !document.getElementById("profile").hidden,
          disabled: button.disabled,
          label: button.getAttribute("aria-label"),
          title: button.title,
          popup: button.getAttribute("aria-haspopup"),
          name: document.getElementById("pilot-name").textContent,
        };
      });
    const signedOut = { form: true, world: false, profile: false, disabled: true, label: "Realm status", title: "Realm status", popup: "false", name: "Quorvanta" };
    assert.deepEqual(await look(), signedOut);
    await ui.screenshot(page, "sign-in-signed-out");
    await ui.setSnapshot(page, ui.snapshotWith({}));
    await ui.advance(page, 500);
    assert.deepEqual(await look(), { form: false, world: true, profile: true, disabled: false, label: "Pilot profile: ada", title: "ada", popup: "menu", name: "ada" });
    await ui.screenshot(page, "sign-in-signed-in");
    await ui.setSnapshot(page, SIGNED_OUT);
    await ui.advance(page, 500);
    assert.deepEqual(await look(), signedOut);
  });
});

async function signInThroughForm(page, signedIn) {
  await ui.setSnapshot(page, signedIn);
  await fillForm(page, "ada", "secret");
  await page.click("#login-submit");
  await ui.settle(page);
}

test("the visor plays once after a form sign-in with the game installed, and hides after a second", async () => {
  await withPage({ snapshot: SIGNED_OUT, replies: { sign_in: { value: "" } } }, async (page) => {
    await signInThroughForm(page, ui.snapshotWith({}));
    assert.equal(await visorShown(page), true);
    const start = await page.evaluate(() => ({
      d: document.querySelector("#sign-in-visor path").getAttribute("d"),
      mark: document.querySelector(".visor-mark").style.opacity,
      power: document.getElementById("sign-in-visor").style.getPropertyValue("--power"),
    }));
    assert.deepEqual(start, { d: "M-2 -2H1002V250Q500 250 -2 250ZM-2 502H1002V250Q500 250 -2 250Z", mark: "1", power: "0" });
    await ui.advance(page, 700);
    assert.equal(await visorShown(page), true);
    const opening = await page.evaluate(() => document.querySelector(".visor-mark").style.opacity);
    assert.equal(opening, "0");
    await ui.advance(page, 400);
    assert.equal(await visorShown(page), false);
    await ui.advance(page, 1000);
    assert.equal(await visorShown(page), false);
  });
});

test("the visor stays away for a restored session and under reduced motion", async () => {
  await withPage({ snapshot: { ...SIGNED_OUT, busy: true } }, async (page) => {
    await ui.setSnapshot(page, ui.snapshotWith({}));
    await ui.advance(page, 500);
    assert.equal(await page.locator("#profile").isVisible(), true);
    assert.equal(await visorShown(page), false);
  });
  await withPage({ snapshot: SIGNED_OUT, replies: { sign_in: { value: "" } } }, async (page) => {
    // The system asks for reduced motion, which puts the class on the root.
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.evaluate(() => document.documentElement.classList.add("reduce"));
    await ui.settle(page);
    await signInThroughForm(page, ui.snapshotWith({}));
    assert.equal(await visorShown(page), false);
  });
});

test("a dialog, the activity overlay, a hidden page or a lost account stops the visor for good", async () => {
  const interruptions = [
    ["a dialog", (page) => page.evaluate(() => document.getElementById("releases").showModal())],
    ["the overlay", (page) => ui.setSnapshot(page, ui.snapshotWith({ running: true, notice: "Game running" }))],
    ["a hidden page", (page) => page.evaluate(() => window.__fake.setVisibility("hidden"))],
    ["no account", (page) => ui.setSnapshot(page, SIGNED_OUT)],
  ];
  for (const [name, interrupt] of interruptions) {
    await withPage({ snapshot: SIGNED_OUT, replies: { sign_in: { value: "" } } }, async (page) => {
      await signInThroughForm(page, ui.snapshotWith({}));
      assert.equal(await visorShown(page), true, name);
      await interrupt(page);
      await ui.advance(page, 520);
      assert.equal(await visorShown(page), false, name);
      // Undo the cause: the visor does not come back.
      await page.evaluate(() => {
        for (const dialog of document.querySelectorAll("dialog[open]")) dialog.close();
        window.__fake.setVisibility("visible");
      });
      await ui.setSnapshot(page, ui.snapshotWith({}));
      await ui.advance(page, 200);
      assert.equal(await visorShown(page), false, name);
    });
  }
});

test("portrait replies: a PNG data address shows, anything else shows the default picture", async () => {
  const rows = [
    [{ value: PORTRAIT }, PORTRAIT, false],
    [{ value: null }, null, true],
    [{ value: "data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=" }, null, true],
    [{ value: 7 }, null, true],
    [{ error: "Portrait unavailable." }, null, true],
  ];
  for (const [reply, src, fallback] of rows) {
    await withPage({ replies: { profile_portrait: reply } }, async (page) => {
      const state = await portraitState(page);
      assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((c) => c.command === "profile_portrait").map((c) => c.args)), [{ username: "ada", realm: "tessivar" }]);
      assert.equal(state.fallback, fallback, JSON.stringify(reply));
      if (src) assert.equal(state.src, src);
      else assert.match(state.src, /^\/assets\/default-pilot-/);
      assert.equal(await ui.toastText(page), null, "a failed portrait request is silent");
    });
  }
});

test("portraits are asked for every 30 s, every 5 s while the game runs, and at once when it starts", async () => {
  await withPage({ replies: { profile_portrait: { value: PORTRAIT } } }, async (page) => {
    const portraits = async () => (await ui.calls(page, "profile_portrait")).length;
    assert.equal(await portraits(), 1);
    await ui.advance(page, 29000);
    assert.equal(await portraits(), 1);
    await ui.advance(page, 1500);
    assert.equal(await portraits(), 2);
    await ui.setSnapshot(page, ui.snapshotWith({ running: true, notice: "Game running" }));
    await ui.advance(page, 500);
    assert.equal(await portraits(), 3);
    await ui.advance(page, 5000);
    assert.equal(await portraits(), 4);
  });
});

test("a new pilot or realm shows the default picture until its own portrait comes; a late reply is dropped", async () => {
  await withPage({ replies: { profile_portrait: { value: PORTRAIT } } }, async (page) => {
    assert.equal((await portraitState(page)).src, PORTRAIT);
    await ui.setReply(page, "profile_portrait", { hold: true });
    await ui.setSnapshot(page, ui.snapshotWith({ selectedRealm: "ptr" }));
    await ui.advance(page, 500);
    assert.equal((await portraitState(page)).fallback, true);
    // Another pilot before the PTR reply: that reply is late and changes nothing.
    await ui.setSnapshot(page, ui.snapshotWith({ account: { username: "grace", remembered: false } }));
    await ui.advance(page, 500);
    const asked = await page.evaluate(() => window.__fake.calls.filter((c) => c.command === "profile_portrait").map((c) => c.args));
    assert.deepEqual(asked.slice(-2), [{ username: "ada", realm: "ptr" }, { username: "grace", realm: "tessivar" }]);
    await page.evaluate((p) => window.__fake.release("profile_portrait", { value: p }), PORTRAIT);
    await ui.settle(page);
    assert.equal((await portraitState(page)).fallback, true);
    await page.evaluate((p) => window.__fake.release("profile_portrait", { value: p }), PORTRAIT);
    await ui.settle(page);
    assert.equal((await portraitState(page)).src, PORTRAIT);
  });
});

test("the profile menu: open, keys between its items, Escape, Tab and pointer presses", async () => {
  await withPage({}, async (page) => {
    const focused = () => page.evaluate(() => document.activeElement?.id);
    const shown = () => page.locator("#profile-menu").isVisible();
    const tooltip = () => page.getAttribute("#profile-button", "title");
    await page.click("#profile-button");
    assert.equal(await shown(), true);
    assert.equal(await page.getAttribute("#profile-button", "aria-expanded"), "true");
    assert.equal(await focused(), "profile-settings");
    // The name's tooltip would cover the open menu, even across the next polls.
    await ui.advance(page, 500);
    assert.equal(await tooltip(), null);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "signout");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), "profile-settings");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), "signout");
    await page.mouse.move(0, 0);
    await page.locator("#pilot-name").dispatchEvent("pointerdown");
    assert.equal(await shown(), true, "a press inside the profile leaves it open");
    await page.keyboard.press("Escape");
    assert.equal(await shown(), false);
    assert.equal(await focused(), "profile-button");
    assert.equal(await page.getAttribute("#profile-button", "aria-expanded"), "false");
    assert.equal(await tooltip(), "ada");

    await page.keyboard.press("ArrowDown");
    assert.equal(await shown(), true);
    assert.equal(await focused(), "profile-settings");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await shown(), false);

    await page.click("#profile-button");
    await page.locator(".teaser-stack").dispatchEvent("pointerdown");
    assert.equal(await shown(), false, "a press outside closes it");

    // With a dialog open the document's keys leave the menu alone.
    await page.click("#profile-button");
    await page.evaluate(() => document.getElementById("releases").showModal());
    await page.keyboard.press("Escape");
    await ui.settle(page);
    await page.keyboard.press("ArrowDown");
    assert.equal(await shown(), true);
  });
});

test("Settings in the profile menu opens the settings dialog", async () => {
  await withPage({}, async (page) => {
    await page.click("#profile-button");
    await page.click("#profile-settings");
    assert.equal(await page.locator("#profile-menu").isVisible(), false);
    assert.equal(await page.evaluate(() => document.getElementById("settings").open), true);
    // Signing out closes it.
    await ui.setSnapshot(page, SIGNED_OUT);
    await ui.advance(page, 500);
    assert.equal(await page.evaluate(() => document.getElementById("settings").open), false);
  });
});

test("sign-out asks by name; cancelling keeps the pilot, accepting signs out and polls, a refusal is a toast", async () => {
  await withPage({}, async (page) => {
    await page.click("#profile-button");
    await page.click("#signout");
    assert.equal(await ui.text(page, "#question"), "Sign out?");
    assert.equal(await ui.text(page, "#explanation"), "Sign out of ada on this computer?");
    assert.equal(await ui.text(page, "#accept"), "Sign out");
    await ui.closing(page, "confirm", () => page.keyboard.press("Escape"));
    assert.deepEqual(await ui.calls(page, "sign_out"), []);
    assert.equal(await page.locator("#profile").isVisible(), true);

    await ui.setReply(page, "sign_out", { error: "Close the game before signing out." });
    await page.click("#profile-button");
    await page.click("#signout");
    await page.click("#accept");
    await ui.settle(page);
    assert.equal(await ui.toastText(page), "Close the game before signing out.");
    assert.equal(await page.locator("#profile").isVisible(), true);

    await ui.setReply(page, "sign_out", { value: null });
    await ui.setSnapshot(page, SIGNED_OUT);
    await page.click("#profile-button");
    await page.click("#signout");
    await ui.clearCalls(page);
    await page.click("#accept");
    await ui.settle(page);
    assert.deepEqual((await ui.calls(page)).slice(0, 2), ["sign_out", "snapshot"]);
    assert.equal(await page.locator("#login-form").isVisible(), true);
  });
});

test("Logout is disabled while the game runs or the launcher is busy", async () => {
  await withPage({}, async (page) => {
    for (const [change, disabled] of [[{ running: true }, true], [{ busy: true }, true], [{}, false]]) {
      await ui.setSnapshot(page, ui.snapshotWith(change));
      await ui.advance(page, 500);
      assert.equal(await page.isDisabled("#signout"), disabled, JSON.stringify(change));
    }
  });
});
