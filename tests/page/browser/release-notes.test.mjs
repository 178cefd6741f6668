// The release notes in the page: the teaser, the build list and the notes of the chosen build,
// merged from the snapshot, the news feed and the per-realm cache, with the feed's media.
import assert from "node:assert/strict";
import { test } from "node:test";
import { feedSuite } from "./feed-suite.mjs";
import { png } from "./media.mjs";
import { MEDIA_PATH, NEWS_PATH, feedReply } from "./service-host.mjs";
import * as ui from "./support.mjs";

const suite = feedSuite();
const { withPage } = suite;

const UNAVAILABLE = " release notes are unavailable. Connect to the realm to load them.";
const NO_NOTES = "Detailed release notes are not available for this build.";
const CACHE = "quorvanta.release-notes.v1";
const notes = (title, ...items) => [{ title, items: items.length ? items : [`${title} item`] }];
const latest = (sequence, extra = {}) => ({ ...ui.SIGNED_IN_READY.latest, sequence, version: `1.${sequence}.0`, ...extra });
const snapshot = (change) => ui.snapshotWith(change);

function serve(document, media = {}) {
  suite.host.routes = { [NEWS_PATH]: feedReply(document) };
  for (const [name, reply] of Object.entries(media)) suite.host.routes[`${MEDIA_PATH}${name}`] = reply;
}

const listed = (page) =>
  page.$$eval("#release-list button.release-item", (buttons) =>
    buttons.map((b) => [b.dataset.sequence, b.querySelector("strong").textContent, b.querySelector("small")?.textContent ?? "", b.getAttribute("aria-current")]),
  );
const shown = (page) => page.$$eval("#patch-content > *", (nodes) => nodes.map((n) => `${n.tagName.toLowerCase()}${n.className ? `.${n.className}` : ""}: ${n.textContent}`));
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

async function reloadWith(page, storage) {
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  await page.reload();
  await ui.settle(page);
}

test("with no build anywhere the notes say so and the teaser reads unavailable", async () => {
  suite.host.routes = {};
  await withPage({ snapshot: snapshot({ latest: null }) }, async (page) => {
    assert.deepEqual(await listed(page), []);
    assert.equal(await ui.text(page, "#patch-content"), `Tessivar${UNAVAILABLE}`);
    assert.equal(await ui.text(page, "#latest-title"), "Tessivar");
    assert.equal(await ui.text(page, "#latest-summary"), "Release information unavailable");
    await ui.setSnapshot(page, snapshot({ latest: null, selectedRealm: "ptr" }));
    await ui.advance(page, 500);
    assert.equal(await ui.text(page, "#patch-content"), `PTR${UNAVAILABLE}`);
    assert.equal(await ui.text(page, "#releases-title"), "PTR release notes");
    // Later polls that change nothing leave the notes alone instead of rebuilding them each time.
    await page.evaluate(() => {
      window.__rewrites = 0;
      const count = () => window.__rewrites++;
      for (const id of ["patch-content", "release-list"])
        new MutationObserver(count).observe(document.getElementById(id), { childList: true, subtree: true, characterData: true });
    });
    await ui.advance(page, 1500);
    assert.equal(await page.evaluate(() => window.__rewrites), 0);
    assert.equal(await ui.text(page, "#patch-content"), `PTR${UNAVAILABLE}`);
  });
});

test("without a latest release the newest cached build is shown as latest available", async () => {
  suite.host.routes = {};
  await withPage({ snapshot: snapshot({ latest: null }) }, async (page) => {
    const cached = [
      { sequence: 4, version: "1.4.0", notes: notes("Older") },
      { sequence: 7, version: "1.7.0", protocol: 3, notes: notes("Newest") },
      { sequence: 6, notes: [] },
    ];
    // The bare key is the live realm's older cache; it is read only when the realm's own key is empty.
    await reloadWith(page, { [CACHE]: JSON.stringify(cached), [`${CACHE}.tessivar`]: "" });
    assert.deepEqual(await listed(page), [
      ["7", "Build 7", "Latest available", "true"],
      ["4", "Build 4", "", "false"],
    ]);
    assert.deepEqual(await shown(page), ["h2: Build 7", "div.patch-meta: 1.7.0 / Protocol 3 / Tessivar", "h3: NEWEST", "ul: Newest item"]);
    assert.equal(await ui.text(page, "#latest-summary"), "Release information unavailable");
    // Once the realm's own cache is written, the bare key is never read again and gives its room back.
    assert.equal(await stored(page, CACHE), null);
    const own = JSON.parse(await stored(page, `${CACHE}.tessivar`));
    assert.deepEqual(own.map((e) => e.sequence), [7, 4]);
    // The test realm never reads the live realm's bare key.
    await ui.setSnapshot(page, snapshot({ latest: null, selectedRealm: "ptr" }));
    await ui.advance(page, 500);
    assert.equal(await ui.text(page, "#patch-content"), `PTR${UNAVAILABLE}`);
  });
});

test("the feed's notes win for the current build, history and feed builds are listed, nothing newer", async () => {
  serve({
    schema: 1,
    tessivar: [
      { sequence: 9, notes: notes("Future") },
      { sequence: 5, version: "feed-version", protocol: 9, notes: notes("From the feed", "Feed line") },
      { sequence: 3, notes: notes("Feed three") },
    ],
  });
  const current = latest(5, { notes: notes("From the manifest"), release_history: [{ sequence: 4, version: "1.4.0", notes: notes("History four") }] });
  await withPage({ snapshot: snapshot({ latest: current }) }, async (page) => {
    assert.deepEqual(await listed(page), [
      ["5", "Build 5", "Current release", "true"],
      ["4", "Build 4", "", "false"],
      ["3", "Build 3", "", "false"],
    ]);
    assert.deepEqual(await shown(page), ["h2: Build 5", "div.patch-meta: 1.5.0 / Protocol 3 / Tessivar", "h3: FROM THE FEED", "ul: Feed line"]);
    assert.equal(await ui.text(page, "#latest-title"), "1.5.0");
    assert.equal(await ui.text(page, "#latest-summary"), "From the feed");
    const cache = JSON.parse(await stored(page, `${CACHE}.tessivar`));
    assert.deepEqual(cache[0], { sequence: 5, version: "1.5.0", protocol: 3, notes: notes("From the feed", "Feed line"), website: true });
    assert.deepEqual(cache[1], { sequence: 4, version: "1.4.0", notes: notes("History four") });
    assert.equal(await stored(page, CACHE), null);
  });
});

test("a chosen older build stays shown when a newer build arrives; unchanged polls touch nothing", async () => {
  suite.host.routes = {};
  const history = [{ sequence: 4, notes: notes("Four") }];
  await withPage({ snapshot: snapshot({ latest: latest(5, { notes: notes("Five"), release_history: history }) }) }, async (page) => {
    await page.click("#open-releases");
    await page.click('#release-list [data-sequence="4"]');
    assert.equal(await ui.text(page, "#patch-content h2"), "Build 4");
    await page.evaluate(() => {
      window.__writes = 0;
      const write = Storage.prototype.setItem;
      Storage.prototype.setItem = function (...args) {
        window.__writes += 1;
        return write.apply(this, args);
      };
      window.__mutations = 0;
      const observer = new MutationObserver((records) => (window.__mutations += records.length));
      for (const id of ["release-list", "patch-content"]) observer.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await ui.advance(page, 1500);
    assert.deepEqual(await page.evaluate(() => [window.__writes, window.__mutations]), [0, 0]);
    await ui.setSnapshot(page, snapshot({ latest: latest(6, { notes: notes("Six"), release_history: [...history, { sequence: 5, notes: notes("Five") }] }) }));
    await ui.advance(page, 500);
    assert.deepEqual((await listed(page)).map(([s, , small, current]) => [s, small, current]), [
      ["6", "Current release", "false"],
      ["5", "", "false"],
      ["4", "", "true"],
    ]);
    assert.equal(await ui.text(page, "#patch-content h2"), "Build 4");
  });
});

test("a build without notes anywhere is listed with the fallback text, and the list follows latest", async () => {
  suite.host.routes = {};
  const bare = latest(8, { notes: notes("", "blank title") });
  await withPage({ snapshot: snapshot({ latest: bare }) }, async (page) => {
    assert.deepEqual(await shown(page), ["h2: Build 8", "div.patch-meta: 1.8.0 / Protocol 3 / Tessivar", `p: ${NO_NOTES}`]);
    assert.equal(await ui.text(page, "#latest-summary"), "Build 8");
    await ui.setSnapshot(page, snapshot({ latest: null }));
    await ui.advance(page, 500);
    assert.deepEqual(await listed(page), []);
    assert.equal(await ui.text(page, "#patch-content"), `Tessivar${UNAVAILABLE}`);
    await ui.setSnapshot(page, snapshot({ latest: bare }));
    await ui.advance(page, 500);
    assert.deepEqual((await listed(page)).map(([s]) => s), ["8"]);
    assert.equal(await ui.text(page, "#patch-content h2"), "Build 8");
  });
});

test("a cache of 101 entries is ignored whole and rewritten from the manifest", async () => {
  suite.host.routes = {};
  await withPage({ snapshot: snapshot({ selectedRealm: "ptr", latest: latest(120, { realm: "ptr", notes: notes("Now") }) }) }, async (page) => {
    const cache = Array.from({ length: 101 }, (_, i) => ({ sequence: i + 1, notes: notes(`N${i + 1}`) }));
    await reloadWith(page, { [`${CACHE}.ptr`]: JSON.stringify(cache) });
    assert.deepEqual((await listed(page)).map(([s]) => s), ["120"]);
    assert.deepEqual(JSON.parse(await stored(page, `${CACHE}.ptr`)).map((e) => e.sequence), [120]);
    assert.equal(await ui.text(page, "#patch-content .patch-meta"), "1.120.0 / Protocol 3 / PTR · Public test realm");
  });
});

test("a history too long for the cache is stored without its oldest builds, so that it is read back", async () => {
  suite.host.routes = {};
  const LIMIT = 1100000;
  // About 48,000 characters per build: eight sections of twelve long items.
  const big = (sequence) => ({ sequence, notes: Array.from({ length: 8 }, (_, i) => ({ title: `Part ${i}`, items: Array(12).fill(`${sequence}`.padEnd(500, "x")) })) });
  const cache = Array.from({ length: 22 }, (_, i) => big(22 - i));
  assert.ok(JSON.stringify(cache).length <= LIMIT);
  const history = Array.from({ length: 7 }, (_, i) => big(29 - i));
  const head = latest(30, { realm: "ptr", notes: notes("Now"), release_history: history });
  await withPage({ snapshot: snapshot({ selectedRealm: "ptr", latest: head }) }, async (page) => {
    await reloadWith(page, { [`${CACHE}.ptr`]: JSON.stringify(cache) });
    assert.equal((await listed(page)).length, 30, "the list itself keeps every build");
    const value = await stored(page, `${CACHE}.ptr`);
    assert.ok(value.length <= LIMIT, String(value.length));
    const kept = JSON.parse(value).map((e) => e.sequence);
    assert.ok(kept.length >= 20, String(kept.length));
    assert.deepEqual(kept, Array.from({ length: kept.length }, (_, i) => 30 - i), "the newest builds, in order");
    // Without a latest release the stored builds come back whole.
    await ui.setSnapshot(page, snapshot({ selectedRealm: "ptr", latest: null }));
    await page.reload();
    await ui.settle(page);
    assert.deepEqual((await listed(page)).map(([s]) => Number(s)), kept);
  });
});

test("feed media: video, chart and images in their places; broken media remove only themselves", async () => {
  const { clip } = suite;
  serve(
    {
      schema: 1,
      tessivar: [
        {
          sequence: 5,
          notes: notes("Media build"),
          video: { src: "clip.webm", poster: "poster.png", title: "Run", caption: "Gameplay of build five" },
          chart: { src: "chart.png", title: "Frame times", alt: "Frame-time chart", description: "Smoother frames", details: "Median of 40 runs" },
          images: [
            { src: "hangar.png", title: "Hangar" },
            { src: "missing.png", title: "Missing" },
          ],
        },
        { sequence: 4, notes: notes("Plain") },
      ],
    },
    {
      "footage/clip.webm": { body: clip, type: "video/webm" },
      "footage/poster.png": { body: png(), type: "image/png" },
      "game/chart.png": { body: png(90, 125), type: "image/png" },
      "game/hangar.png": { body: png(), type: "image/png" },
    },
  );
  await withPage({ snapshot: snapshot({ latest: latest(5, { notes: notes("Media build") }) }) }, async (page) => {
    await page.click("#open-releases");
    await page.waitForFunction(() => document.querySelectorAll(".release-images button").length === 1);
    assert.deepEqual(await shown(page), [
      "h2: Build 5",
      "div.patch-meta: 1.5.0 / Protocol 3 / Tessivar",
      "figure.release-media: Gameplay of build five",
      "button.performance-preview: Performance comparisonSmoother framesMedian of 40 runsExpand chart ↗",
      "h3: MEDIA BUILD",
      "ul: Media build item",
      "div.release-images: Hangar",
    ]);
    const video = page.locator("#patch-content video");
    assert.deepEqual(await video.evaluate((v) => [v.controls, v.muted, v.preload, v.getAttribute("aria-label"), new URL(v.poster).pathname]), [
      true,
      true,
      "none",
      "Build 5 gameplay footage",
      `${MEDIA_PATH}footage/poster.png`,
    ]);
    await page.click(".performance-preview");
    assert.equal(await page.evaluate(() => document.getElementById("performance-chart").open), true);
    assert.equal(await ui.text(page, "#chart-heading"), "Frame times");
    assert.equal(await page.getAttribute("#performance-chart img", "alt"), "Frame-time chart");
    await page.click("#performance-chart [data-dismiss]");
    await page.click(".release-images button");
    assert.equal(await ui.text(page, "#chart-heading"), "Hangar");
    assert.equal(await page.getAttribute("#performance-chart img", "alt"), "Hangar");
    await ui.closing(page, "performance-chart", () => page.keyboard.press("Escape"));
    // Closing the notes pauses a playing video at its start; showing another build drops its source.
    // The clip loops (as every test video does), so that only the closing can pause it.
    await video.evaluate((v) => v.play());
    await page.waitForFunction(() => document.querySelector("#patch-content video").currentTime > 0);
    await ui.closing(page, "releases", () => page.click("#releases [data-dismiss]"));
    assert.deepEqual(await video.evaluate((v) => [v.paused, v.currentTime, Boolean(v.getAttribute("src"))]), [true, 0, true]);
    await page.click("#open-releases");
    const old = await video.elementHandle();
    await page.click('#release-list [data-sequence="4"]');
    assert.equal(await old.evaluate((v) => v.getAttribute("src")), null);
    assert.equal(await page.locator("#patch-content video").count(), 0);
  });
});

test("release notes and news at the window's size", async () => {
  const { clip } = suite;
  serve(
    {
      schema: 1,
      tessivar: [
        {
          sequence: 5,
          version: "1.5.0",
          notes: [
            { title: "Flight", items: ["Boost recharges 20% faster in atmosphere.", "Landing gear no longer clips through hangar floors."] },
            { title: "Interface", items: ["The star map remembers its last zoom level."] },
          ],
          video: { src: "clip.webm", poster: "poster.png", title: "Atmospheric run", caption: "Boost tuning in build 5" },
          images: [
            { src: "hangar.png", title: "New hangar lighting" },
            { src: "bay.png", title: "Cargo bay" },
          ],
        },
      ],
      home: [{ src: "clip.webm", poster: "poster.png", title: "Hangar patrol", caption: "Evening patrol over the hangars" }],
    },
    {
      "footage/clip.webm": { body: clip, type: "video/webm" },
      "footage/poster.png": { body: png(320, 180, [60, 90, 110]), type: "image/png" },
      "game/hangar.png": { body: png(320, 180, [90, 110, 70]), type: "image/png" },
      "game/bay.png": { body: png(320, 180, [110, 80, 60]), type: "image/png" },
    },
  );
  const history = [{ sequence: 4, version: "1.4.2", notes: notes("Stability", "Fewer disconnects when switching realms.") }];
  await withPage({ snapshot: snapshot({ latest: latest(5, { version: "1.5.0", notes: notes("Manifest"), release_history: history }) }) }, async (page) => {
    await page.waitForFunction(() => document.getElementById("film-title").textContent !== "");
    await ui.screenshot(page, "release-teaser-and-film");
    await page.click("#open-releases");
    await ui.animationsDone(page, "#releases");
    await page.waitForFunction(() => [...document.querySelectorAll(".release-images img")].every((img) => img.complete));
    await ui.screenshot(page, "release-notes-with-news");
    await page.evaluate(() => document.getElementById("patch-content").scrollTo(0, 1e6));
    await ui.screenshot(page, "release-notes-with-news-scrolled");
    assert.equal(await ui.text(page, "#latest-summary"), "Flight");
  });
});
