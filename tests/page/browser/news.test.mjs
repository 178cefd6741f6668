// The news feed as the page fetches it from the service host: how it asks, what it refuses, when
// it asks again, and that an unchanged feed restarts nothing.
import assert from "node:assert/strict";
import { test } from "node:test";
import { feedSuite } from "./feed-suite.mjs";
import { png } from "./media.mjs";
import { MEDIA_PATH, NEWS_PATH, SERVICE_ORIGIN, feedReply } from "./service-host.mjs";
import * as ui from "./support.mjs";

// Preview mode: no polls, one render, so every news fetch is one the test causes.
const suite = feedSuite({ bridge: false });
const { withSuitePage } = suite;

// Every page here starts once the feed fetch of its start sequence has been taken: each test
// serves at least one build, which the list then shows.
const withPage = (options, body) =>
  suite.withPage(options, async (page, opened) => {
    await page.waitForFunction(() => document.querySelectorAll("#release-list button").length > 0, null, { timeout: 0 });
    await body(page, opened);
  });

const notes = [{ title: "Fixes", items: ["A fix"] }];
const build = (sequence, extra = {}) => ({ sequence, notes, ...extra });
const clipVideo = (name) => ({ src: `${name}.webm`, poster: `${name}.png`, title: `Video ${name}`, caption: `About ${name}` });
const feed = (tessivar, extra = {}) => ({ schema: 1, tessivar, ...extra });

function serve(document) {
  suite.host.routes[NEWS_PATH] = feedReply(document);
}

function serveMedia(...names) {
  for (const name of names) {
    suite.host.routes[`${MEDIA_PATH}footage/${name}.webm`] = { body: suite.clip, type: "video/webm" };
    suite.host.routes[`${MEDIA_PATH}footage/${name}.png`] = { body: png(), type: "image/png" };
  }
}

// The same document padded with blanks to exactly `bytes` bytes.
function padded(document, bytes) {
  const text = JSON.stringify(document);
  return { body: text + " ".repeat(bytes - Buffer.byteLength(text)) };
}

const builds = (page) => page.$$eval("#release-list button", (buttons) => buttons.map((b) => Number(b.dataset.sequence)));
const feedRequests = () => suite.host.requests.filter((r) => r.path === NEWS_PATH).length;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs in the page: counts the feed fetches the page starts and those still open, an open one
// being done when its body has been read to the end, its reply had no body to read, or it was
// aborted. Installed once per page; the page looks `fetch` up at each call.
function watchNewsFetches(newsPath) {
  if (window.__news) return;
  const original = window.fetch;
  const watch = (window.__news = { started: 0, open: 0 });
  window.fetch = (...args) => {
    if (!String(args[0]).includes(newsPath)) return original(...args);
    watch.started += 1;
    watch.open += 1;
    let ended = false;
    const end = () => {
      if (!ended) watch.open -= 1;
      ended = true;
    };
    args[1]?.signal?.addEventListener("abort", end);
    return original(...args).then(
      (response) => {
        if (!response.ok || !response.body) {
          end();
          return response;
        }
        const stream = response.body;
        const getReader = stream.getReader.bind(stream);
        stream.getReader = () => {
          const reader = getReader();
          const read = reader.read.bind(reader);
          reader.read = () =>
            read().then(
              (chunk) => {
                if (chunk.done) end();
                return chunk;
              },
              (error) => {
                end();
                throw error;
              },
            );
          return reader;
        };
        return response;
      },
      (error) => {
        end();
        throw error;
      },
    );
  };
}

// Reports the network as back. When that starts a feed fetch, waits until the page has taken its
// reply, or with `held` only until the host has the request; then lets the page's work settle.
async function online(page, { held = false } = {}) {
  const before = feedRequests();
  await page.evaluate(watchNewsFetches, NEWS_PATH);
  const started = await page.evaluate(() => {
    const count = window.__news.started;
    window.dispatchEvent(new Event("online"));
    return window.__news.started > count;
  });
  if (started && held) while (feedRequests() === before) await pause(10);
  else if (started) await page.waitForFunction(() => window.__news.open === 0, null, { timeout: 0 });
  await ui.settle(page);
}

test("the feed is asked for at start and when back online, as a GET without cookies or referrer", async () => {
  suite.host.routes = {};
  suite.host.sent = [];
  serve(feed([build(3)]));
  await withPage({}, async (page, opened) => {
    // A cookie the host would receive on a request that carried credentials.
    await page.context().addCookies([{ name: "pilot", value: "ada", url: SERVICE_ORIGIN, sameSite: "None", secure: true }]);
    await online(page);
    assert.deepEqual(await builds(page), [3]);
    const asked = suite.host.sent.filter((r) => r.path === NEWS_PATH);
    assert.equal(asked.length, 2);
    for (const request of asked) {
      assert.equal(request.method, "GET");
      assert.equal(request.headers.cookie, undefined);
      assert.equal(request.headers.referer, undefined);
    }
    assert.equal(opened.requests.filter((path) => path === NEWS_PATH).length, 2);
  });
});

test("a body of 512 KiB is read, one byte more is cut off and changes nothing", async () => {
  suite.host.routes = {};
  serve(feed([build(3)]));
  await withPage({}, async (page) => {
    assert.deepEqual(await builds(page), [3]);
    suite.host.routes[NEWS_PATH] = padded(feed([build(4)]), 524289);
    await online(page);
    assert.deepEqual(await builds(page), [3]);
    suite.host.routes[NEWS_PATH] = padded(feed([build(4)]), 524288);
    await online(page);
    // Build 3 stays listed from the release cache.
    assert.deepEqual(await builds(page), [4, 3]);
  });
});

test("refused documents and failed replies keep the last good lists", async () => {
  suite.host.routes = {};
  serve(feed([build(3)], { ptr: [build(2)] }));
  const failures = [
    ["schema as text", feedReply({ schema: "1", tessivar: [build(9)] })],
    ["no live-realm list", feedReply({ schema: 1, ptr: [build(9)] })],
    ["101 live-realm entries", feedReply(feed(Array.from({ length: 101 }, (_, i) => build(i + 1))))],
    ["a syntax error", { body: '{"schema":1,' }],
    ["a server error", { status: 500, body: JSON.stringify(feed([build(9)])) }],
    ["a redirect", { redirect: `${NEWS_PATH}?moved` }],
    ["an empty reply", { status: 204 }],
  ];
  await withPage({}, async (page, opened) => {
    for (const [name, reply] of failures) {
      suite.host.routes[NEWS_PATH] = reply;
      await online(page);
      assert.deepEqual(await builds(page), [3], name);
    }
    // The console's network lines for the failed replies are the browser's own, not the page's.
    opened.consoleErrors.length = 0;
  });
});

test("a reply slower than 10 seconds is abandoned, and one fetch runs at a time", async () => {
  suite.host.routes = {};
  serve(feed([build(3)]));
  await withPage({}, async (page) => {
    suite.host.routes[NEWS_PATH] = { hold: true };
    const before = feedRequests();
    await online(page, { held: true });
    await online(page);
    assert.equal(feedRequests(), before + 1);
    await ui.advance(page, 9999);
    serve(feed([build(5)]));
    await online(page);
    assert.equal(feedRequests(), before + 1);
    await ui.advance(page, 1);
    await online(page);
    assert.equal(feedRequests(), before + 2);
    assert.deepEqual(await builds(page), [5, 3]);
  });
});

test("the five-minute tick asks again only while the page is visible and no game runs", async () => {
  suite.host.routes = {};
  serve(feed([build(3)]));
  await withPage({}, async (page) => {
    const first = feedRequests();
    await page.evaluate(() => window.__fake.setVisibility("hidden"));
    await ui.advance(page, 300000);
    assert.equal(feedRequests(), first);
    await page.evaluate(() => window.__fake.setVisibility("visible"));
    serve(feed([build(4)]));
    await ui.advance(page, 300000);
    await page.waitForFunction(() => document.querySelectorAll("#release-list button").length === 2);
    assert.equal(feedRequests(), first + 1);
    assert.deepEqual(await builds(page), [4, 3]);
  });
  await withSuitePage({ service: suite.host, snapshot: ui.snapshotWith({ running: true, notice: "Game running" }) }, async (page) => {
    const first = feedRequests();
    await ui.advance(page, 300000);
    assert.equal(feedRequests(), first);
  });
});

test("a refresh with the same feed restarts nothing; a change of the test realm leaves the film and live notes alone", async () => {
  suite.host.routes = {};
  serveMedia("one", "two");
  const live = [build(3, { video: clipVideo("one") }), build(2, { video: clipVideo("two") })];
  serve(feed(live, { ptr: [build(1)] }));
  await withPage({}, async (page) => {
    await page.waitForFunction(() => !document.querySelector(".film video").paused);
    // A restart takes the source away; moving on to the next clip only replaces it.
    await page.evaluate(() => {
      window.__restarts = 0;
      new MutationObserver((records) => {
        window.__restarts += records.filter((r) => !r.target.hasAttribute("src")).length;
      }).observe(document.querySelector(".film video"), { attributeFilter: ["src"] });
      document.querySelector("#release-list button").__kept = true;
    });
    const untouched = () => page.evaluate(() => [window.__restarts, document.querySelector("#release-list button").__kept === true]);
    await online(page);
    assert.deepEqual(await untouched(), [0, true]);
    serve(feed(live, { ptr: [build(1), build(2)] }));
    await online(page);
    assert.deepEqual(await untouched(), [0, true]);
    serve(feed([build(4, { video: clipVideo("two") }), ...live]));
    await online(page);
    assert.equal(await ui.text(page, "#film-title"), "Video two");
    assert.equal(await ui.text(page, "#film-position"), "1 / 3");
    assert.deepEqual(await builds(page), [4, 3, 2]);
  });
});
