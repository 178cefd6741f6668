// The background film: the feed's videos behind the overview, paused under dialogs, the overlay,
// a running game and a hidden page, skipping failed videos and giving way to reduced motion.
import assert from "node:assert/strict";
import { test } from "node:test";
import { feedSuite } from "./feed-suite.mjs";
import { png } from "./media.mjs";
import { MEDIA_PATH, NEWS_PATH, SERVICE_ORIGIN, feedReply } from "./service-host.mjs";
import * as ui from "./support.mjs";

const suite = feedSuite();
const { withPage } = suite;

const notes = [{ title: "Fixes", items: ["A fix"] }];
const video = (name) => ({ src: `${name}.webm`, poster: `${name}.png`, title: `Video ${name}`, caption: `About ${name}` });
const SIGNED_OUT = ui.snapshotWith({ account: null });

// Serves the feed and the media of every named video except those listed as missing.
function serve(document, { missing = [] } = {}) {
  suite.host.routes = { [NEWS_PATH]: feedReply(document) };
  const videos = [...(document.home ?? []), ...document.tessivar.flatMap((entry) => (entry.video ? [entry.video] : []))];
  for (const { src, poster } of videos) {
    if (!missing.includes(src)) suite.host.routes[`${MEDIA_PATH}footage/${src}`] = { body: suite.clip, type: "video/webm" };
    suite.host.routes[`${MEDIA_PATH}footage/${poster}`] = { body: png(), type: "image/png" };
  }
}

const film = (page) =>
  page.evaluate(() => {
    const element = document.querySelector(".film video");
    const pause = document.getElementById("pause-film");
    return {
      playing: !element.paused,
      hidden: element.hidden,
      controls: !document.getElementById("film-controls").hidden,
      src: element.getAttribute("src"),
      title: document.getElementById("film-title").textContent,
      position: document.getElementById("film-position").textContent,
      poster: document.getElementById("overview").style.getPropertyValue("--film-poster"),
      pauseLabel: pause.getAttribute("aria-label"),
      pressed: pause.getAttribute("aria-pressed"),
      stepsDisabled: [document.getElementById("previous-film").disabled, document.getElementById("next-film").disabled],
      reduce: document.documentElement.classList.contains("reduce"),
    };
  });

const playing = (page) => page.waitForFunction(() => !document.querySelector(".film video").paused, null, { timeout: 0 });
const paused = (page) => page.waitForFunction(() => document.querySelector(".film video").paused, null, { timeout: 0 });
const address = (name) => `${SERVICE_ORIGIN}${MEDIA_PATH}footage/${name}`;

test("signed out, the film plays the three newest builds' videos; the arrows step and wrap", async () => {
  serve({
    schema: 1,
    tessivar: ["a", "b", "c", "d"].map((name, i) => ({ sequence: i + 1, notes, video: video(name) })),
    home: [video("home")],
  });
  await withPage({ snapshot: SIGNED_OUT }, async (page) => {
    await playing(page);
    const first = await film(page);
    assert.deepEqual([first.title, first.position, first.src, first.poster, first.stepsDisabled], [
      "Video d",
      "1 / 3",
      address("d.webm"),
      `url("${address("d.png")}")`,
      [false, false],
    ]);
    assert.equal(await page.getAttribute("#film-position", "aria-label"), "Video d, 1 / 3");
    assert.deepEqual(await page.evaluate(() => [document.querySelector(".film video").muted, document.querySelector(".film video").preload]), [true, "auto"]);
    // The arrows step while the pause button holds the film.
    await page.click("#pause-film");
    await page.click("#next-film");
    assert.equal((await film(page)).position, "2 / 3");
    await page.click("#previous-film");
    await page.click("#previous-film");
    assert.deepEqual([(await film(page)).position, (await film(page)).title], ["3 / 3", "Video b"]);
    await page.click("#pause-film");
    await playing(page);
    // Signing in switches to the home videos and starts them from the first.
    await ui.setSnapshot(page, ui.snapshotWith({}));
    await ui.advance(page, 500);
    const home = await film(page);
    assert.deepEqual([home.title, home.position, home.stepsDisabled], ["Video home", "1 / 1", [true, true]]);
    await playing(page);
  });
});

test("dialogs, the activity overlay, a hidden page and a running game pause the film until they clear", async () => {
  serve({ schema: 1, tessivar: [], home: [video("home")] });
  await withPage({}, async (page) => {
    await playing(page);
    const blockers = [
      ["the release notes", () => page.click("#open-releases"), () => page.keyboard.press("Escape")],
      ["a confirmation", () => page.click('[data-window="close"]'), () => page.click("#confirm [data-dismiss]")],
      ["a hidden page", () => page.evaluate(() => window.__fake.setVisibility("hidden")), () => page.evaluate(() => window.__fake.setVisibility("visible"))],
      [
        "the activity overlay",
        () => ui.setSnapshot(page, ui.snapshotWith({ busy: true, progress: { phase: "verify", done: 0, total: 0, bytesPerSecond: 0 } })).then(() => ui.advance(page, 500)),
        () => ui.setSnapshot(page, ui.snapshotWith({})).then(() => ui.advance(page, 500)),
      ],
      [
        "a running game",
        () => ui.setSnapshot(page, ui.snapshotWith({ running: true, notice: "Game running" })).then(() => ui.advance(page, 500)),
        () => ui.setSnapshot(page, ui.snapshotWith({})).then(() => ui.advance(page, 500)),
      ],
    ];
    for (const [name, block, clear] of blockers) {
      await block();
      await paused(page);
      const state = await film(page);
      assert.equal(state.controls, true, name);
      assert.equal(state.pressed, "false", name);
      await clear();
      await playing(page);
    }
  });
});

// Stands in for a web view that refuses autoplay until the user has interacted with the page. It
// counts the document's own trusted key presses and clicks, seen first on the window: the browser's
// own activation state can already be set when a reloaded document starts.
function refuseAutoplayUntilActivation() {
  let activated = false;
  for (const type of ["keydown", "pointerdown", "click"]) {
    window.addEventListener(type, (event) => (activated ||= event.isTrusted), true);
  }
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    if (this.closest(".film") && !activated) {
      return Promise.reject(new DOMException("play() needs a user gesture", "NotAllowedError"));
    }
    return play.call(this);
  };
}

test("a refused autoplay waits paused for a key press anywhere, or for the play button", async () => {
  serve({ schema: 1, tessivar: [], home: [video("home")] });
  for (const gesture of ["key", "button"]) {
    await withPage({}, async (page) => {
      await page.addInitScript(refuseAutoplayUntilActivation);
      await page.reload();
      await page.waitForFunction(() => document.getElementById("pause-film").getAttribute("aria-pressed") === "true", null, { timeout: 0 });
      const waiting = await film(page);
      assert.deepEqual([waiting.playing, waiting.pauseLabel, waiting.controls], [false, "Play background video", true]);
      if (gesture === "key") await page.keyboard.press("Shift");
      else await page.click("#pause-film");
      await playing(page);
      const resumed = await film(page);
      assert.deepEqual([resumed.pauseLabel, resumed.pressed], ["Pause background video", "false"], gesture);
    });
  }
});

test("the pause button holds the film until pressed again", async () => {
  serve({ schema: 1, tessivar: [], home: [video("home")] });
  await withPage({}, async (page) => {
    await playing(page);
    await page.click("#pause-film");
    await paused(page);
    assert.deepEqual([(await film(page)).pauseLabel, (await film(page)).pressed], ["Play background video", "true"]);
    await page.click("#open-releases");
    // Neither the dialog's close handler nor the next poll starts the film again.
    await ui.closing(page, "releases", () => page.keyboard.press("Escape"));
    assert.equal((await film(page)).playing, false, "once the dialog has closed");
    await ui.advance(page, 500);
    assert.equal((await film(page)).playing, false, "after the next poll");
    await page.click("#pause-film");
    await playing(page);
  });
});

test("failed videos are skipped; when every one fails the film gives up on the last poster", async () => {
  serve({ schema: 1, tessivar: [], home: [video("gone"), video("fine")] }, { missing: ["gone.webm"] });
  await withPage({}, async (page) => {
    await playing(page);
    const state = await film(page);
    assert.deepEqual([state.title, state.position, state.stepsDisabled, state.controls], ["Video fine", "2 / 2", [true, true], true]);
  });
  serve({ schema: 1, tessivar: [], home: [video("gone"), video("lost")] }, { missing: ["gone.webm", "lost.webm"] });
  await withPage({}, async (page) => {
    await page.waitForFunction(() => document.querySelector(".film video").hidden, null, { timeout: 0 });
    const state = await film(page);
    assert.deepEqual([state.controls, state.src, state.title, state.poster], [false, null, "Video lost", `url("${address("lost.png")}")`]);
  });
});

test("a single video disables the arrows and restarts by reloading when it ends", async () => {
  serve({ schema: 1, tessivar: [], home: [video("only")] });
  await withPage({}, async (page) => {
    // The clip is let to end here, as this test checks what its end does.
    await page.evaluate(() => {
      window.__loads = 0;
      const element = document.querySelector(".film video");
      element.loop = false;
      element.addEventListener("loadstart", () => (window.__loads += 1));
    });
    await playing(page);
    assert.deepEqual((await film(page)).stepsDisabled, [true, true]);
    await page.waitForFunction(() => window.__loads >= 2, null, { timeout: 0 });
    await playing(page);
    assert.equal((await film(page)).src, address("only.webm"));
  });
});

test("reduced motion, stored or asked for by the system, hides the film and never loads it", async () => {
  serve({ schema: 1, tessivar: [], home: [video("home")] });
  const ways = [
    ["the stored switch", (page) => page.evaluate(() => localStorage.setItem("quorvanta.launcher.reduceMotion", "on"))],
    ["the system", (page) => page.emulateMedia({ reducedMotion: "reduce" })],
  ];
  for (const [name, reduce] of ways) {
    await withPage({}, async (page) => {
      await reduce(page);
      await page.reload();
      await ui.settle(page);
      await page.waitForFunction(() => document.getElementById("film-title").textContent !== "");
      await ui.advance(page, 500);
      const state = await film(page);
      assert.deepEqual([state.reduce, state.hidden, state.controls, state.src, state.poster], [true, true, false, null, `url("${address("home.png")}")`], name);
      if (name === "the system") {
        await page.emulateMedia({ reducedMotion: "no-preference" });
        await playing(page);
        assert.equal((await film(page)).reduce, false);
      }
    });
  }
});
