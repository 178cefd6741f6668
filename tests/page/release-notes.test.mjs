// The release-notes rules: which notes count, which entries are builds, and how the sources merge.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  CACHE_MAX_BYTES,
  fittingCache,
  isReleaseEntry,
  mergeReleases,
  validNotes,
  writeReleaseCache,
} from "../../ui/src/features/release-notes.js";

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

const CACHE = "quorvanta.release-notes.v1";
const LIVE_CACHE = `${CACHE}.tessivar`;
const WIDE = "\u2026"; // an ellipsis: above U+00FF, so WebKit stores the whole value at 2 bytes a unit
// A build whose stored form is exactly `length` characters, with one wide character when `wide`.
const sized = (sequence, length, wide = false) => {
  const bare = JSON.stringify({ sequence, notes: [section("F", [""])] }).length;
  return { sequence, notes: [section("F", [(wide ? WIDE : "").padEnd(length - bare, "y")])] };
};

// Local storage as WebKit keeps it (seen in the launcher's window): 5 MiB per origin for keys and
// values, each string at 1 byte a UTF-16 unit, or 2 when it holds a character above U+00FF or,
// with `holdWide`, whatever it holds (as the engine holds the strings parsed from a text with such
// a character, and the JSON text made of them); a replaced value gives its own room back first.
function webkitStorage() {
  const items = new Map();
  const used = () => [...items.values()].reduce((sum, item) => sum + item.bytes, 0);
  return {
    refuse: false,
    holdWide: false,
    bytes(text) {
      return text.length * (this.holdWide || /[^\u0000-\u00ff]/.test(text) ? 2 : 1);
    },
    getItem: (key) => (items.has(key) ? items.get(key).value : null),
    removeItem: (key) => items.delete(key),
    setItem(key, value) {
      const bytes = this.bytes(key) + this.bytes(String(value));
      if (this.refuse || used() - (items.get(key)?.bytes ?? 0) + bytes > 5 * 1024 * 1024) {
        throw Object.assign(new Error("The quota has been exceeded."), { name: "QuotaExceededError" });
      }
      items.set(key, { value: String(value), bytes });
    },
  };
}

describe("fittingCache", () => {
  const LIMIT = 1100000;
  // The most UTF-16 units a wide value may have under the live realm's key.
  const WIDE_ROOM = Math.floor((CACHE_MAX_BYTES - LIVE_CACHE.length) / 2);
  const cases = [
    ["no builds", [], []],
    ["builds that fill the limit exactly", [sized(2, 549998), sized(1, LIMIT - 3 - 549998)], [2, 1]],
    ["one character over: the oldest goes", [sized(2, 549998), sized(1, LIMIT - 2 - 549998)], [2]],
    ["a single build over the limit", [sized(1, LIMIT)], []],
    ["wide builds that fill the cache's room exactly", [sized(2, 380000, true), sized(1, WIDE_ROOM - 3 - 380000)], [2, 1]],
    ["wide builds one unit over the room: the oldest goes", [sized(2, 380000, true), sized(1, WIDE_ROOM - 2 - 380000)], [2]],
    ["a wide character only in the oldest build: the rest counts narrow", [sized(2, 1000000), sized(1, 50000, true)], [2]],
  ];
  for (const [name, entries, kept] of cases) {
    test(name, () => {
      const value = fittingCache(entries, LIVE_CACHE);
      assert.ok(value.length <= LIMIT);
      const bytes = LIVE_CACHE.length + value.length * (value.includes(WIDE) ? 2 : 1);
      assert.ok(bytes <= CACHE_MAX_BYTES, `${bytes} bytes`);
      assert.deepEqual(sequences(JSON.parse(value)), kept);
    });
  }
});

describe("writeReleaseCache", () => {
  // Enough long builds, each with a wide character, to fill any cache: the largest a cache gets.
  const history = range(1, 40, (sequence) => sized(sequence, 48000, true));
  const bareAtMost = JSON.stringify(history).slice(0, 1100000);

  test("with both caches and the bare key at their largest, each realm's next write and Remember me fit", () => {
    const storage = webkitStorage();
    writeReleaseCache(storage, "ptr", history);
    writeReleaseCache(storage, "tessivar", history);
    storage.setItem(CACHE, bareAtMost);
    storage.setItem("quorvanta.launcher.reduceMotion", "off");
    storage.setItem("quorvanta.launcher.uiSounds", "off");
    const newer = [sized(41, 48000, true), ...history];
    writeReleaseCache(storage, "ptr", newer);
    assert.equal(storage.getItem(CACHE), bareAtMost, "the test realm's write leaves the bare key");
    storage.setItem("quorvanta.launcher.rememberNext", "off");
    writeReleaseCache(storage, "tessivar", newer);
    for (const realm of ["ptr", "tessivar"]) assert.equal(JSON.parse(storage.getItem(`${CACHE}.${realm}`))[0].sequence, 41);
    assert.equal(storage.getItem("quorvanta.launcher.rememberNext"), "off");
  });

  // ASCII builds of 11,000 characters, newest first: as long a list as the cache load reads.
  const ascii = range(1, 99, (sequence) => sized(sequence, 11000)).reverse();
  const WIDE_BARE = WIDE.repeat(1100000);
  // Fills the storage, then holds what the page writes next wide, as after a reply with a wide
  // character. `other` is room taken by something besides the page's own keys; `refuse` refuses
  // every write from then on.
  const filled =
    ({ bare = WIDE_BARE, live = null, ptr = null, other = 0, refuse = false } = {}) =>
    (storage) => {
      storage.setItem(CACHE, bare);
      if (live !== null) storage.setItem(LIVE_CACHE, live);
      if (ptr !== null) storage.setItem(`${CACHE}.ptr`, ptr);
      if (other > 0) storage.setItem("other", "o".repeat(other));
      storage.holdWide = true;
      storage.refuse = refuse;
    };
  const asciiText = JSON.stringify(ascii);
  const cases = [
    // [name, realm, entries, prepare, builds kept (null: refused), the bare key's length after]
    ["the live realm's write removes the bare key", "tessivar", [entry(1)], filled({ bare: "[]" }), 1, null],
    ["the test realm's write keeps it", "ptr", [entry(1)], filled({ bare: "[]" }), 1, 2],
    ["a refused write keeps it", "tessivar", [entry(1)], filled({ bare: "[]", refuse: true }), null, 2],
    ["a live write held wide beside the bare key frees it and keeps every build", "tessivar", ascii,
      filled({ ptr: asciiText, live: asciiText }), 99, null],
    ["a live write held wide that no room fits is stored as if every string were", "tessivar", ascii,
      filled({ bare: "[]", ptr: asciiText, other: 2200000 }), "wide", null],
    ["a live write that no room fits leaves the bare key to be read", "tessivar", ascii,
      filled({ bare: "[]", other: 3800000 }), null, 2],
    ["a test realm write beside the live realm's only cache keeps it and is stored as if held wide", "ptr",
      ascii, filled({ other: 1000000 }), "wide", 1100000],
    ["a test realm write beside a bare key no longer read frees it and keeps every build", "ptr", ascii,
      filled({ live: "[]", other: 1000000 }), 99, null],
  ];
  for (const [name, realm, entries, prepare, builds, bare] of cases) {
    test(name, () => {
      const storage = webkitStorage();
      prepare(storage);
      const key = `${CACHE}.${realm}`;
      const before = storage.getItem(key);
      if (builds === null) {
        assert.throws(() => writeReleaseCache(storage, realm, entries), { name: "QuotaExceededError" });
        assert.equal(storage.getItem(key), before);
      } else {
        writeReleaseCache(storage, realm, entries);
        const value = storage.getItem(key);
        const kept = JSON.parse(value).length;
        if (builds === "wide") {
          assert.ok(kept > 0 && kept < entries.length, `${kept} builds`);
          assert.ok(storage.bytes(key) + storage.bytes(value) <= CACHE_MAX_BYTES);
        } else {
          assert.equal(kept, builds);
        }
      }
      assert.equal(storage.getItem(CACHE)?.length ?? null, bare);
    });
  }
});