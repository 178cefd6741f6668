// The release-notes rules: which notes count, which entries are builds, and how the sources merge.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { fittingCache, isReleaseEntry, mergeReleases, validNotes } from "../../ui/src/features/release-notes.js";

const ASTRAL = "\u{1F680}"; // one code point, two UTF-16 code units
const section = (title = "Fixes", items = ["One fix"]) => ({ title, items });
const entry = (sequence, extra = {}) => ({ sequence, notes: [section(`Build ${sequence}`)], ...extra });
const range = (from, to, make = entry) => Array.from({ length: to - from + 1 }, (_, i) => make(from + i));
const sequences = (list) => list.map((e) => e.sequence);

describe("validNotes", () => {
  const eight = Array.from({ length: 8 }, () => section());
  const cases = [
    ["an empty list", [], true],
    ["eight sections", eight, true],
    ["nine sections", [...eight, section()], false],
    ["a title of 80 code points outside the BMP", [section(ASTRAL.repeat(80))], true],
    ["a title of 81 code points", [section("x".repeat(81))], false],
    ["a blank title", [section(" \t")], false],
    ["an item of 512 code points", [section("T", ["y".repeat(512)])], true],
    ["an item of 513 code points", [section("T", ["y".repeat(513)])], false],
    ["a blank item among good ones", [section("T", ["fine", "  "])], false],
    ["twelve items", [section("T", Array(12).fill("i"))], true],
    ["thirteen items", [section("T", Array(13).fill("i"))], false],
    ["a section without items", [section("T", [])], false],
    ["an item that is no text", [section("T", [5])], false],
    ["a section that is no object", ["Fixes"], false],
    ["not a list", { title: "T", items: ["i"] }, false],
  ];
  for (const [name, notes, passes] of cases) {
    test(`${name} ${passes ? "passes as itself" : "counts as no notes"}`, () => {
      const result = validNotes(notes);
      if (passes) assert.equal(result, notes);
      else assert.deepEqual(result, []);
    });
  }
});

describe("isReleaseEntry", () => {
  const cases = [
    ["a plain build", entry(1), true],
    ["the largest safe build number", entry(2 ** 53 - 1), true],
    ["build 2^53", entry(2 ** 53), false],
    ["build 0", entry(0), false],
    ["a fractional build", entry(1.5), false],
    ["a build number as text", entry("3"), false],
    ["a version of 80 code units", entry(2, { version: "v".repeat(80) }), true],
    ["a version of 41 astral characters (82 code units)", entry(2, { version: ASTRAL.repeat(41) }), false],
    ["a version that is a number", entry(2, { version: 7 }), false],
    ["no-value version and protocol", entry(2, { version: "", protocol: 0 }), true],
    ["null version and protocol", entry(2, { version: null, protocol: null }), true],
    ["a fractional protocol", entry(2, { protocol: 2.5 }), false],
    ["empty notes", { sequence: 2, notes: [] }, false],
    ["invalid notes", { sequence: 2, notes: [section("")] }, false],
    ["a list", [entry(1)], false],
    ["null", null, false],
  ];
  for (const [name, value, passes] of cases) {
    test(`${name}: ${passes}`, () => assert.equal(isReleaseEntry(value), passes));
  }
});

describe("mergeReleases", () => {
  const current = (realm, sequence, notes = [section("Current")]) => ({ realm, sequence, version: `v${sequence}`, notes });

  test("the live realm from build 90 on drops older builds and keeps up to 100", () => {
    const merged = mergeReleases(current("tessivar", 95), range(85, 94));
    assert.deepEqual(sequences(merged), [95, 94, 93, 92, 91, 90]);
    const long = mergeReleases(current("tessivar", 250), range(100, 199), range(200, 249));
    assert.equal(merged[0].realm, undefined);
    assert.deepEqual(sequences(long), range(151, 250).map((e) => e.sequence).reverse());
  });

  test("the live realm below 90 and the test realm keep the 50 newest", () => {
    assert.deepEqual(sequences(mergeReleases(current("tessivar", 89), range(20, 88))), range(40, 89).map((e) => e.sequence).reverse());
    const ptr = mergeReleases(current("ptr", 160), range(100, 130), range(131, 159));
    assert.equal(ptr.length, 50);
    assert.equal(ptr[49].sequence, 111);
  });

  test("a later list wins for the same build; builds above the current one and invalid entries stay out", () => {
    const cache = [entry(3, { version: "cache" }), { sequence: 2, notes: [] }];
    const history = [entry(3, { version: "history" })];
    const feed = [entry(3, { version: "feed" }), entry(9)];
    const merged = mergeReleases(current("ptr", 5), cache, history, feed);
    assert.deepEqual(sequences(merged), [5, 3]);
    assert.equal(merged[1].version, "feed");
  });

  test("a list that is not an array or is longer than 100 contributes nothing", () => {
    const merged = mergeReleases(current("ptr", 200), range(1, 101), undefined, { 0: entry(4) }, [entry(7)]);
    assert.deepEqual(sequences(merged), [200, 7]);
  });

  test("the current build replaces its own entry; invalid notes borrow that entry's notes", () => {
    const older = entry(5, { version: "old" });
    const kept = mergeReleases(current("ptr", 5, [section("Mine")]), [older]);
    assert.deepEqual(kept, [{ sequence: 5, version: "v5", notes: [section("Mine")] }]);
    const borrowed = mergeReleases(current("ptr", 5, [section("", ["x"])]), [older]);
    assert.deepEqual(borrowed[0].notes, older.notes);
    assert.equal(borrowed[0].version, "v5");
    assert.deepEqual(mergeReleases(current("ptr", 5, null), [])[0].notes, []);
  });
});

describe("fittingCache", () => {
  const LIMIT = 1100000;
  // A build whose stored form is exactly `length` characters.
  const sized = (sequence, length) => {
    const bare = JSON.stringify({ sequence, notes: [section("F", [""])] }).length;
    return { sequence, notes: [section("F", ["y".repeat(length - bare)])] };
  };
  const cases = [
    ["no builds", [], []],
    ["builds that fill the limit exactly", [sized(2, 549998), sized(1, LIMIT - 3 - 549998)], [2, 1]],
    ["one character over: the oldest goes", [sized(2, 549998), sized(1, LIMIT - 2 - 549998)], [2]],
    ["a single build over the limit", [sized(1, LIMIT)], []],
  ];
  for (const [name, entries, kept] of cases) {
    test(name, () => {
      const value = fittingCache(entries);
      assert.ok(value.length <= LIMIT);
      assert.deepEqual(sequences(JSON.parse(value)), kept);
    });
  }
});
