// The page's pure rules: size and progress texts, the launch-button table, the install
// confirmation text, the launcher-update throttle, the launcher-update texts and the equality the
// poll uses.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { describeProgress, formatBytes, formatDuration } from "../../ui/src/base/format.js";
import { installExplanation, launchAction } from "../../ui/src/features/launch-rules.js";
import {
  knownUpdateFrom,
  launcherCheckAllowed,
  launcherDockTexts,
  launcherPhaseLabel,
} from "../../ui/src/features/launcher-rules.js";
import { sameValue } from "../../ui/src/base/same-value.js";
import { initialLaunchState } from "../../ui/src/base/state.js";

describe("formatBytes", () => {
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1023.9, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.3 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [536870912, "512.0 MB"],
    [2147483648, "2.0 GB"],
    [1024 ** 4, "1024.0 GB"],
    [-1, "—"],
    ["1024", "—"],
    [NaN, "—"],
    [Infinity, "—"],
    [null, "—"],
    [undefined, "—"],
  ];
  for (const [value, text] of cases) {
    test(`${String(value)} reads ${text}`, () => assert.equal(formatBytes(value), text));
  }
});

describe("sameValue", () => {
  const release = { sequence: 5, notes: [{ title: "Fixes", items: ["A fix"] }], release_history: [] };
  const cases = [
    ["equal copies", release, structuredClone(release), true],
    ["keys in another order", { a: 1, b: [2] }, { b: [2], a: 1 }, true],
    ["null and null", null, null, true],
    ["a changed note", release, { ...release, notes: [{ title: "Fixes", items: ["Another fix"] }] }, false],
    ["a key more", { a: 1 }, { a: 1, b: 1 }, false],
    ["a key fewer", { a: 1, b: 1 }, { a: 1 }, false],
    ["a key missing, the other undefined", { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ["a longer list", [1, 2], [1, 2, 3], false],
    ["a list and an object", [], {}, false],
    ["a record and null", release, null, false],
    ["a number and its text", 5, "5", false],
  ];
  for (const [name, a, b, same] of cases) {
    test(name, () => {
      assert.equal(sameValue(a, b), same);
      assert.equal(sameValue(b, a), same);
    });
  }
});

describe("formatDuration", () => {
  for (const [seconds, text] of [
    [1, "1s"],
    [59, "59s"],
    [60, "1m 0s"],
    [75, "1m 15s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [3661, "1h 1m"],
  ]) {
    test(`${seconds} s reads ${text}`, () => assert.equal(formatDuration(seconds), text));
  }
});

describe("describeProgress", () => {
  const GB = 1073741824;
  const cases = [
    {
      name: "download with a known size and rate",
      progress: { phase: "download", done: 512 * 1048576, total: 2 * GB, bytesPerSecond: 12.3 * 1048576 },
      expect: { percent: 25, label: "Downloading", detail: "512.0 MB / 2.0 GB · 1.5 GB left", eta: "12.3 MB/s · 2m 5s left" },
    },
    {
      name: "download of unknown size is indeterminate",
      progress: { phase: "download", done: 2048, total: 0, bytesPerSecond: 0 },
      expect: { percent: null, label: "Downloading", detail: "2.0 KB downloaded", eta: "" },
    },
    {
      name: "halves round up",
      progress: { phase: "download", done: 1, total: 8, bytesPerSecond: 0 },
      expect: { percent: 13 },
    },
    {
      name: "done beyond total is cut to total",
      progress: { phase: "download", done: 20, total: 10, bytesPerSecond: 5 },
      expect: { percent: 100, detail: "10 B / 10 B · 0 B left", eta: "5 B/s" },
    },
    {
      name: "seconds left round up",
      progress: { phase: "download", done: 0, total: 100, bytesPerSecond: 3 },
      expect: { eta: "3 B/s · 34s left" },
    },
    {
      name: "missing, negative and text numbers count as 0",
      progress: { phase: "download", done: -5, total: "x", bytesPerSecond: null },
      expect: { percent: null, detail: "0 B downloaded", eta: "" },
    },
    {
      name: "numeric texts convert",
      progress: { phase: "extract", done: "12", total: "40", bytesPerSecond: 0 },
      expect: { percent: 30, label: "Installing", detail: "12 of 40 files", eta: "" },
    },
    {
      name: "verify",
      progress: { phase: "verify", done: 0, total: 0, bytesPerSecond: 0 },
      expect: { percent: null, label: "Verifying files", detail: "Checking downloaded files", eta: "" },
    },
    {
      name: "activate",
      progress: { phase: "activate", done: 0, total: 0, bytesPerSecond: 0 },
      expect: { label: "Finishing up", detail: "Finalizing your installation" },
    },
    {
      name: "ready",
      progress: { phase: "ready", done: 1, total: 1, bytesPerSecond: 0 },
      expect: { percent: 100, label: "Ready to play", detail: "Your installation is ready" },
    },
    {
      name: "an unknown phase is generic",
      progress: { phase: "prepare", done: 0, total: 0, bytesPerSecond: 0 },
      expect: { label: "Preparing", detail: "Preparing your download", eta: "" },
    },
    {
      name: "an inherited property name is no phase",
      progress: { phase: "toString", done: 0, total: 0, bytesPerSecond: 0 },
      expect: { label: "Preparing" },
    },
    {
      name: "rate only outside the download phase shows no eta",
      progress: { phase: "extract", done: 1, total: 4, bytesPerSecond: 100 },
      expect: { eta: "" },
    },
  ];
  for (const { name, progress, expect } of cases) {
    test(name, () => {
      const result = describeProgress(progress);
      for (const [key, value] of Object.entries(expect)) assert.equal(result[key], value, key);
    });
  }
});

describe("launchAction", () => {
  const ready = { servicesReady: true, account: { username: "ada" }, latest: 5, installed: 5, online: true };
  const rows = [
    [{ running: true, launcherUpdating: true }, "running", "Game running", true],
    [{ launcherUpdating: true, connecting: true }, "launcher-updating", "Updating launcher…", true],
    [{ connecting: true, busy: true }, "connecting", "Connecting…", true],
    [{ busy: true, launcherUpdate: { version: "0.2.0" } }, "busy", "Working…", true],
    [{ launcherUpdate: { version: "0.2.0" }, servicesReady: false, account: null }, "launcher-update", "Update launcher", false],
    [{ launcherUpdateError: "Failed.", launcherUpdate: { version: "0.2.0" } }, "launcher-update", "Retry launcher update", false],
    [{ servicesReady: false }, "unavailable", "Unavailable", true],
    [{ account: null }, "signin", "Sign in to play", false],
    [{ latest: 0 }, "check", "Check for updates", false],
    [{ installed: 0 }, "install", "Install game", false],
    [{ installed: 6 }, "incompatible", "Realm build mismatch", true],
    [{ installed: 4 }, "update", "Update game", false],
    [{}, "play", "Play", false],
    [{ online: false }, "play", "Play", true],
  ];
  for (const [change, action, label, disabled] of rows) {
    test(`${JSON.stringify(change)} gives ${action}`, () => {
      const state = { ...initialLaunchState(), ...ready, ...change };
      assert.deepEqual(launchAction(state), { action, label, disabled });
    });
  }
});

describe("installExplanation", () => {
  for (const [realm, release, text] of [
    ["tessivar", { sequence: 5, package_bytes: 2147483648 }, "Tessivar · Build 5 · 2.0 GB\n/games/q"],
    ["ptr", { sequence: 7, package_bytes: 1024 }, "PTR · Build 7 · 1.0 KB\n/games/q"],
    ["tessivar", { sequence: 5, package_bytes: 0 }, "Tessivar · Build 5\n/games/q"],
    ["other", { sequence: 5 }, "Tessivar · Build 5\n/games/q"],
  ]) {
    test(text.split("\n")[0], () => assert.equal(installExplanation(realm, release, "/games/q"), text));
  }
});

describe("launcherCheckAllowed", () => {
  const T = 1_000_000;
  const answeredAtT = { lastLauncherCheck: T, nextLauncherCheck: T + 60000 };
  const refusedAtT = { lastLauncherCheck: T, nextLauncherCheck: T + 10000 };
  const fresh = { lastLauncherCheck: -Infinity, nextLauncherCheck: -Infinity };
  const cases = [
    ["first automatic check at start", {}, 0, fresh, false, true],
    ["automatic before T + 60 s", {}, T + 59999, answeredAtT, false, false],
    ["automatic at T + 60 s", {}, T + 60000, answeredAtT, false, true],
    ["focus at T + 5 s", { resumed: true }, T + 5000, answeredAtT, false, false],
    ["focus at T + 10 s", { resumed: true }, T + 10000, answeredAtT, false, true],
    ["online event at once", { reconnected: true }, T + 1, answeredAtT, false, true],
    ["manual at once", { manual: true }, T + 1, answeredAtT, false, true],
    ["30-second tick after a refusal", {}, T + 30000, refusedAtT, false, true],
    ["blocked manual check", { manual: true }, T + 1, answeredAtT, true, false],
    ["blocked resumed check", { resumed: true }, T + 20000, answeredAtT, true, false],
  ];
  for (const [name, options, now, times, blocked, allowed] of cases) {
    test(name, () => assert.equal(launcherCheckAllowed(options, now, times, blocked), allowed));
  }
});

describe("knownUpdateFrom", () => {
  for (const [answer, update] of [
    [null, null],
    ["0.2.0", { version: "0.2.0" }],
    [{ version: "0.2.0", bytes: 1024 }, { version: "0.2.0", bytes: 1024 }],
    [{ version: "0.2.0", bytes: null }, { version: "0.2.0", bytes: null }],
    [{ bytes: 1 }, null],
    [42, null],
  ]) {
    test(JSON.stringify(answer), () => assert.deepEqual(knownUpdateFrom(answer), update));
  }
});

describe("launcher-update texts", () => {
  const idle = { busy: false, running: false };
  const busy = { busy: true, running: false };
  const known = { version: "0.2.0", bytes: 5 * 1048576 };
  const state = (change) => ({ ...initialLaunchState(), ...change });
  const cases = [
    ["nothing known", state({}), idle, false, { status: "", title: null, detail: null }],
    ["checking", state({}), idle, true, { status: "Checking for launcher updates…", title: null, detail: null }],
    [
      "known with size",
      state({ launcherUpdate: known }),
      idle,
      false,
      { status: "Launcher 0.2.0 available · 5.0 MB download", title: "Launcher 0.2.0 available", detail: "5.0 MB download · Ready to install" },
    ],
    [
      "known without size",
      state({ launcherUpdate: { version: "0.2.0", bytes: 0 } }),
      idle,
      false,
      { status: "Launcher 0.2.0 available", title: "Launcher 0.2.0 available", detail: "Ready to install" },
    ],
    ["known while busy keeps the notice", state({ launcherUpdate: known }), busy, false, { status: "Launcher 0.2.0 available · 5.0 MB download", title: null, detail: null }],
    [
      "updating",
      state({ launcherUpdate: known, launcherUpdating: true }),
      busy,
      false,
      { status: "Preparing launcher update…", title: "Preparing launcher update…", detail: "Launcher 0.2.0" },
    ],
    [
      "updating without a known version",
      state({ launcherUpdating: true }),
      busy,
      false,
      { status: "Preparing launcher update…", title: "Preparing launcher update…", detail: "Checking the latest launcher version" },
    ],
    [
      "failed",
      state({ launcherUpdate: known, launcherUpdateError: "Launcher download or verification failed. Check your connection and retry." }),
      idle,
      false,
      {
        status: "Update failed: Launcher download or verification failed. Check your connection and retry. Retry using Update launcher.",
        title: "Launcher update failed",
        detail: "Retry the update when you're ready.",
      },
    ],
  ];
  for (const [name, launch, snapshot, checking, expected] of cases) {
    test(name, () => assert.deepEqual(launcherDockTexts(launch, snapshot, checking), expected));
  }
  for (const [phase, label] of [
    ["download", "Downloading launcher"],
    ["verify", "Verifying launcher"],
    ["activate", "Installing launcher"],
    ["prepare", "Preparing launcher update"],
    [undefined, "Preparing launcher update"],
  ]) {
    test(`phase ${phase} reads ${label}`, () => assert.equal(launcherPhaseLabel(phase), label));
  }
});
