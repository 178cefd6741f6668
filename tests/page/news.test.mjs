// The news feed's rules: media names, texts, and how a feed document becomes the page's four lists.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { boundedList, mediaAddress, newsLists, parseNews, takeNewsLists, validText } from "../../ui/src/features/news.js";
import { SERVICE_ORIGIN } from "../../ui/src/base/service-host.js";

const MEDIA = `${SERVICE_ORIGIN}/ryvo/website/assets/`;
const notes = [{ title: "Fixes", items: ["A fix"] }];
const video = (name, extra = {}) => ({ src: `${name}.webm`, poster: `${name}.jpg`, title: `${name} title`, caption: `${name} caption`, ...extra });
const image = (name, extra = {}) => ({ src: `${name}.png`, title: name, ...extra });
const release = (sequence, extra = {}) => ({ sequence, notes, ...extra });
const feed = (extra = {}) => ({ schema: 1, tessivar: [], ...extra });

describe("mediaAddress", () => {
  const videoTypes = ["webm", "mp4"];
  const cases = [
    ["Clip_01-a.webm", `${MEDIA}footage/Clip_01-a.webm`],
    ["clip.mp4", `${MEDIA}footage/clip.mp4`],
    [`${"a".repeat(95)}.webm`, `${MEDIA}footage/${"a".repeat(95)}.webm`],
    [`${"a".repeat(96)}.webm`, null],
    ["clip.tar.webm", null],
    ["../clip.webm", null],
    ["sub/clip.webm", null],
    ["clip.WEBM", null],
    ["clip.gif", null],
    ["clip one.webm", null],
    ['clip".webm', null],
    ["clip(1).webm", null],
    [".webm", null],
    ["clip.", null],
    ["clip", null],
    [42, null],
  ];
  for (const [name, address] of cases) {
    test(`${String(name).slice(0, 40)} gives ${address ? "an address" : "none"}`, () => {
      assert.equal(mediaAddress("footage", name, videoTypes), address);
    });
  }
});

describe("validText and boundedList", () => {
  test("texts: not blank, counted in code units, kept untrimmed", () => {
    assert.equal(validText(" padded "), true);
    assert.equal(validText("x".repeat(160)), true);
    assert.equal(validText("x".repeat(161)), false);
    assert.equal(validText("\u{1F680}".repeat(81)), false);
    assert.equal(validText("   "), false);
    assert.equal(validText("x".repeat(81), 80), false);
    assert.equal(validText(5), false);
  });
  test("lists: the value itself within the limit, else empty", () => {
    const three = [1, 2, 3];
    assert.equal(boundedList(three, 3), three);
    assert.deepEqual(boundedList(three, 2), []);
    assert.deepEqual(boundedList("abc", 5), []);
  });
});

describe("parseNews", () => {
  const refused = [
    ["a schema given as text", feed({ schema: "1" })],
    ["schema 2", feed({ schema: 2 })],
    ["no live-realm list", { schema: 1, ptr: [] }],
    ["a live-realm list that is no array", feed({ tessivar: {} })],
    ["101 live-realm entries", feed({ tessivar: Array.from({ length: 101 }, (_, i) => release(i + 1)) })],
    ["a list at the top", [feed()]],
  ];
  for (const [name, document] of refused) {
    test(`${name} is refused whole`, () => assert.throws(() => parseNews(document), { message: "Invalid launcher news" }));
  }

  test("optional lists that are too long or no arrays only empty themselves", () => {
    const lists = parseNews(feed({ tessivar: [release(1)], ptr: Array.from({ length: 101 }, (_, i) => release(i + 1)), home: "x" }));
    assert.deepEqual([lists.tessivar.length, lists.ptr.length, lists.home.length], [1, 0, 0]);
    assert.equal(parseNews(feed({ home: Array(9).fill(video("h")) })).home.length, 0);
    assert.equal(parseNews(feed({ home: Array(8).fill(video("h")) })).home.length, 8);
  });

  test("an entry keeps its valid parts; wrong optional parts drop alone", () => {
    const [read] = parseNews(
      feed({
        tessivar: [
          release(7, {
            version: "v".repeat(81),
            protocol: 0,
            notes: [{ title: "Fixes", items: ["A fix"], extra: true }],
            images: [image("a"), image("b", { src: "b.PNG" }), image("c", { title: "" }), image("d")],
            video: video("clip", { caption: " " }),
            chart: { ...image("chart"), alt: "Chart", description: "Faster", details: "Median frame time" },
            extra: "ignored",
          }),
        ],
      }),
    ).tessivar;
    assert.deepEqual(read, {
      sequence: 7,
      version: null,
      protocol: null,
      notes,
      images: [
        { src: `${MEDIA}game/a.png`, title: "a" },
        { src: `${MEDIA}game/d.png`, title: "d" },
      ],
      video: null,
      chart: { src: `${MEDIA}game/chart.png`, title: "chart", alt: "Chart", description: "Faster", details: "Median frame time" },
    });
  });

  test("nine images give none; a chart with an overlong text is dropped", () => {
    const [read] = parseNews(
      feed({ tessivar: [release(1, { images: Array(9).fill(image("a")), chart: { ...image("c"), alt: "a".repeat(513), description: "d", details: "d" } })] }),
    ).tessivar;
    assert.deepEqual(read.images, []);
    assert.equal(read.chart, null);
  });

  test("entries without a valid build number or notes are dropped", () => {
    const tessivar = [release(0), release(2 ** 53), release(3, { notes: [] }), release(4, { notes: [{ title: "T", items: [""] }] }), "x", release(5)];
    assert.deepEqual(parseNews(feed({ tessivar })).tessivar.map((e) => e.sequence), [5]);
  });

  test("the live realm sorts newest first, keeping feed order among equal builds; the test realm keeps feed order", () => {
    const lists = parseNews(
      feed({
        tessivar: [release(3, { version: "first 3" }), release(9), release(3, { version: "second 3" })],
        ptr: [release(2), release(8)],
      }),
    );
    assert.deepEqual(
      lists.tessivar.map((e) => [e.sequence, e.version]),
      [
        [9, null],
        [3, "first 3"],
        [3, "second 3"],
      ],
    );
    assert.deepEqual(lists.ptr.map((e) => e.sequence), [2, 8]);
  });

  test("the login playlist takes the first three valid videos, newest build first", () => {
    const lists = parseNews(
      feed({
        tessivar: [
          release(1, { video: video("one") }),
          release(5, { video: video("five", { caption: "" }) }),
          release(4),
          release(3, { video: video("three") }),
          release(6, { video: video("six") }),
          release(2, { video: video("two") }),
        ],
      }),
    );
    assert.deepEqual(lists.login.map((v) => v.title), ["six title", "three title", "two title"]);
    assert.equal(lists.login[0], lists.tessivar[0].video);
    assert.deepEqual(lists.login[0], { src: `${MEDIA}footage/six.webm`, poster: `${MEDIA}footage/six.jpg`, title: "six title", caption: "six caption" });
  });
});

test("taking new lists replaces only those whose content changed", () => {
  const first = parseNews(feed({ tessivar: [release(1, { video: video("a") })], ptr: [release(2)] }));
  takeNewsLists(first);
  const held = { ...newsLists };
  takeNewsLists(parseNews(feed({ tessivar: [release(1, { video: video("a") })], ptr: [release(3)] })));
  assert.equal(newsLists.tessivar, held.tessivar);
  assert.equal(newsLists.login, held.login);
  assert.equal(newsLists.home, held.home);
  assert.notEqual(newsLists.ptr, held.ptr);
  assert.deepEqual(newsLists.ptr.map((e) => e.sequence), [3]);
});
