// Status rendering: the dock's texts, the progress bar, the activity overlay with its stages, a
// few layout rules of the style sheet, and screenshots of the main states.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as ui from "./support.mjs";

const withPage = ui.pageSuite();

const GB = 1073741824;
const progressing = (progress) => ui.snapshotWith({ busy: true, notice: "", progress });

async function dock(page) {
  return page.evaluate(() => {
    const track = document.getElementById("progress-track");
    return {
      title: document.getElementById("operation-title").textContent,
      detail: document.getElementById("operation-detail").textContent,
      speed: document.getElementById("operation-speed").textContent,
      barHidden: track.hidden,
      indeterminate: track.classList.contains("indeterminate"),
      width: document.getElementById("progress-fill").style.width,
      valueNow: track.getAttribute("aria-valuenow"),
    };
  });
}

async function overlay(page) {
  return page.evaluate(() => {
    const activity = document.getElementById("activity");
    const stages = document.getElementById("stages");
    return {
      shown: !activity.hidden,
      title: document.getElementById("activity-title").textContent,
      context: document.getElementById("activity-context").textContent,
      spinner: !activity.querySelector(".spinner").hidden,
      stages: stages.hidden ? null : [...stages.children].map((li) => li.className || "-").join(" "),
    };
  });
}

test("the dock's status and detail lines follow the notice and the records", async () => {
  const installedNone = { installed: null, notice: "" };
  const rows = [
    [{}, "Ready to play", "Build 5 installed"],
    [{ notice: "Installation cancelled" }, "Installation cancelled", "Build 5 installed"],
    [{ notice: "", running: true }, "Game running", "Build 5 installed"],
    [installedNone, "Game not installed", "2.0 GB download"],
    [{ ...installedNone, latest: null }, "Game not installed", ""],
    // After a switch to a realm with nothing installed the notice claims no ready game.
    [{ installed: null, notice: "Ready for your next session" }, "Game not installed", "2.0 GB download"],
    [{ notice: "Ready for your next session" }, "Ready to play", "Build 5 installed"],
    [{ notice: "", detail: "Extra line" }, "Ready to play", "Extra line"],
  ];
  await withPage({}, async (page) => {
    for (const [change, title, detail] of rows) {
      await ui.setSnapshot(page, ui.snapshotWith(change));
      await ui.advance(page, 500);
      const shown = await dock(page);
      assert.deepEqual([shown.title, shown.detail, shown.barHidden], [title, detail, true], JSON.stringify(change));
    }
    await ui.setSnapshot(page, ui.snapshotWith({ ...installedNone, latest: null }));
    await ui.advance(page, 500);
    assert.equal(await ui.text(page, "#build-label"), "NOT INSTALLED");
    assert.equal(await ui.text(page, "#protocol"), "");
    assert.equal(await page.locator("#build-label").isVisible(), false);
  });
});

test("progress: percent, indeterminate bar, rate and time left", async () => {
  const cases = [
    [
      { phase: "download", done: 512 * 1048576, total: 2 * GB, bytesPerSecond: 12.3 * 1048576 },
      { title: "Downloading · 25%", detail: "512.0 MB / 2.0 GB · 1.5 GB left", speed: "12.3 MB/s · 2m 5s left", indeterminate: false, width: "25%", valueNow: "25" },
    ],
    [
      { phase: "download", done: 4096, total: 0, bytesPerSecond: 0 },
      { title: "Downloading", detail: "4.0 KB downloaded", speed: "", indeterminate: true, width: "35%", valueNow: null },
    ],
    [
      { phase: "extract", done: 12, total: 40, bytesPerSecond: 0 },
      { title: "Installing · 30%", detail: "12 of 40 files", speed: "", indeterminate: false, width: "30%", valueNow: "30" },
    ],
    [
      { phase: "ready", done: 1, total: 1, bytesPerSecond: 0 },
      { title: "Ready to play · 100%", detail: "Your installation is ready", speed: "", indeterminate: false, width: "100%", valueNow: "100" },
    ],
  ];
  await withPage({}, async (page) => {
    for (const [progress, expected] of cases) {
      await ui.setSnapshot(page, progressing(progress));
      await ui.advance(page, 500);
      assert.deepEqual(await dock(page), { ...expected, barHidden: false }, progress.phase);
    }
    // Progress outside an operation does not count.
    await ui.setSnapshot(page, ui.snapshotWith({ progress: cases[0][0] }));
    await ui.advance(page, 500);
    assert.deepEqual(await dock(page).then((d) => [d.barHidden, d.speed]), [true, ""]);
  });
});

test("the activity overlay names what runs and marks the stages", async () => {
  const rows = [
    [{ busy: true, account: null, notice: "" }, { shown: true, title: "Restoring session", spinner: true, stages: null }],
    [{ running: true, connecting: true, notice: "Game running" }, { shown: true, title: "Game running", spinner: false, stages: null }],
    [{ connecting: true, busy: true }, { shown: true, title: "Connecting to Tessivar", context: "Tessivar / Build 5" }],
    [{ busy: true, switchingRealm: "ptr" }, { shown: true, title: "Switching to PTR" }],
    [{ busy: true, progress: { phase: "download", done: 1, total: 4, bytesPerSecond: 0 } }, { title: "Downloading", stages: "current - - -" }],
    [{ busy: true, progress: { phase: "verify", done: 0, total: 0, bytesPerSecond: 0 } }, { title: "Verifying files", stages: "passed current - -" }],
    [{ busy: true, progress: { phase: "extract", done: 1, total: 4, bytesPerSecond: 0 } }, { title: "Installing", stages: "passed passed current -" }],
    [{ busy: true, progress: { phase: "activate", done: 0, total: 0, bytesPerSecond: 0 } }, { title: "Finishing up", stages: "passed passed passed current" }],
    [{ busy: true, progress: { phase: "ready", done: 1, total: 1, bytesPerSecond: 0 } }, { title: "Ready to play", stages: "passed passed passed passed" }],
    [{ busy: true, progress: { phase: "mystery", done: 0, total: 0, bytesPerSecond: 0 } }, { title: "Preparing", stages: "- - - -" }],
    [{}, { shown: false }],
  ];
  await withPage({}, async (page) => {
    for (const [change, expected] of rows) {
      await ui.setSnapshot(page, ui.snapshotWith(change));
      await ui.advance(page, 500);
      const shown = await overlay(page);
      for (const [key, value] of Object.entries({ shown: true, ...expected })) {
        assert.equal(shown[key], value, `${key} for ${JSON.stringify(change)}`);
      }
      assert.equal(await page.locator("#activity").isVisible(), shown.shown);
    }
  });
});

test("the ready tick shows with an installed build outside an operation; otherwise it is empty and without size", async () => {
  await withPage({}, async (page) => {
    const boxes = () =>
      page.evaluate(() => {
        const tick = document.getElementById("dock-indicator").getBoundingClientRect();
        const title = document.getElementById("operation-title").getBoundingClientRect();
        return { width: tick.width, height: tick.height, gapToTitle: title.left - tick.right };
      });
    assert.ok((await boxes()).width > 0);
    await ui.setSnapshot(page, ui.snapshotWith({ busy: true, notice: "" }));
    await ui.advance(page, 500);
    // Still laid out, so the title keeps its place after the row's 12px gap.
    assert.deepEqual(await boxes(), { width: 0, height: 0, gapToTitle: 12 });
    assert.equal(await ui.text(page, "#dock-indicator"), "");
  });
});

test("the release teaser's version reads in writing order, its stripe after the text", async () => {
  const latest = { ...ui.SIGNED_IN_READY.latest, realm: "ptr", version: "2.5.0-ptr.1" };
  const ptr = ui.snapshotWith({ selectedRealm: "ptr", latest, installed: { ...ui.SIGNED_IN_READY.installed, version: "2.5.0-ptr.1" } });
  await withPage({ snapshot: ptr }, async (page) => {
    const layout = await page.evaluate(() => {
      const label = document.getElementById("latest-title");
      const range = document.createRange();
      const place = (index) => {
        range.setStart(label.firstChild, index);
        range.setEnd(label.firstChild, index + 1);
        return range.getBoundingClientRect().left;
      };
      range.selectNodeContents(label);
      const textRight = range.getBoundingClientRect().right;
      const text = label.textContent;
      return { text, ordered: [...text].every((_, i) => i === 0 || place(i) > place(i - 1)), stripeRoom: label.getBoundingClientRect().right - textRight };
    });
    assert.equal(layout.text, "2.5.0-ptr.1");
    assert.equal(layout.ordered, true);
    // The 17px stripe and the 10px gap stand to the right of the text, inside the 3px padding.
    assert.ok(layout.stripeRoom >= 17 + 10, String(layout.stripeRoom));
  });
});

test("the dialogs' panes and the settings listbox colour their scrollbars in the web view's own rules too", async () => {
  await withPage({}, async (page) => {
    // WebKitGTK draws no scrollbar-color, so the colours must also come from its scrollbar
    // pseudo-elements; Chromium, which takes scrollbar-color, ignores those.
    const rules = await page.evaluate(() => {
      const found = [];
      const visit = (list) => {
        for (const rule of list) {
          if (rule.cssRules) visit(rule.cssRules);
          if (rule.selectorText?.includes("::-webkit-scrollbar")) found.push([rule.selectorText, rule.style.backgroundColor, rule.style.width]);
        }
      };
      for (const sheet of document.styleSheets) visit(sheet.cssRules);
      return found;
    });
    const colour = (pane, part) => rules.filter(([selector]) => selector.split(",").some((s) => s.trim() === `${pane}::-webkit-scrollbar${part}`)).map((r) => r[1]);
    for (const [pane, thumb, track] of [
      [".split > nav", "rgb(81, 104, 116)", "rgb(18, 28, 35)"],
      [".split article", "rgb(81, 104, 116)", "rgb(18, 28, 35)"],
      ["#game-setting-options", "rgb(81, 104, 116)", "rgb(23, 31, 36)"],
    ]) {
      assert.deepEqual(colour(pane, "-thumb"), [thumb], pane);
      assert.deepEqual(colour(pane, ""), [track], pane);
    }
    // Chromium still takes the standard properties.
    const standard = await page.evaluate(() => {
      const nav = document.querySelector("#settings .split > nav");
      document.getElementById("settings").showModal();
      const style = getComputedStyle(nav);
      return [style.scrollbarWidth, style.scrollbarColor];
    });
    assert.deepEqual(standard, ["thin", "rgb(81, 104, 116) rgb(18, 28, 35)"]);
  });
});

test("reduced motion stills the indeterminate bar and the spinner", async () => {
  const motion = (page) =>
    page.evaluate(() => [
      getComputedStyle(document.getElementById("progress-fill")).animationName,
      getComputedStyle(document.querySelector(".spinner")).animationName,
    ]);
  await withPage({ snapshot: progressing({ phase: "download", done: 1, total: 0, bytesPerSecond: 0 }) }, async (page) => {
    assert.deepEqual(await motion(page), ["loading", "spin"]);
    await page.evaluate(() => document.documentElement.classList.add("reduce"));
    assert.deepEqual(await motion(page), ["none", "none"]);
    await page.evaluate(() => document.documentElement.classList.remove("reduce"));
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.deepEqual(await motion(page), ["none", "none"]);
  });
});

test("title bar and dock heights follow the viewport, the height rule winning", async () => {
  const rows = [
    [{ width: 1220, height: 820 }, 72, 108],
    [{ width: 1600, height: 900 }, 80, 120],
    [{ width: 1600, height: 700 }, 60, 92],
  ];
  for (const [viewport, header, dockHeight] of rows) {
    await withPage({ viewport }, async (page) => {
      const heights = await page.evaluate(() => [
        document.querySelector(".titlebar").getBoundingClientRect().height,
        document.querySelector(".launch-dock").getBoundingClientRect().height,
      ]);
      assert.deepEqual(heights, [header, dockHeight], JSON.stringify(viewport));
    });
  }
});

test("screenshots of the main states", async () => {
  // Each state with what must be in view: the launch button's text (null while it is out of view)
  // and the activity overlay's title (null while it is hidden).
  const states = [
    ["signed-out", ui.snapshotWith({ account: null }), null, null],
    ["ready-to-play", ui.snapshotWith({}), "Play", null],
    ["installing", progressing({ phase: "download", done: 734003200, total: 2147483648, bytesPerSecond: 24117248 }), "Working…", "Downloading"],
  ];
  for (const [name, snapshot, launch, activity] of states) {
    await withPage({ snapshot }, async (page) => {
      await page.evaluate(() => document.fonts.ready);
      await ui.advance(page, 1000);
      const shown = async (selector) => ((await page.locator(selector).isVisible()) ? ui.text(page, selector) : null);
      assert.deepEqual([await shown("#launch"), await shown("#activity-title")], [launch, activity], name);
      await ui.screenshot(page, name);
    });
  }
});

test("workspace dialogs keep 12px from the title bar and the dock; the confirmation's buttons are 44px high", async () => {
  for (const [snapshot, dockHeight] of [
    [ui.snapshotWith({}), 108],
    [ui.snapshotWith({ account: null }), 82],
  ]) {
    await withPage({ snapshot }, async (page) => {
      await page.evaluate(() => document.getElementById("settings").showModal());
      // Measured once the entrance has ended: its transform would shift the box meanwhile.
      await ui.animationsDone(page, "#settings");
      const box = await page.evaluate(() => {
        const dialog = document.getElementById("settings");
        const r = dialog.getBoundingClientRect();
        return { top: r.top, bottom: innerHeight - r.bottom, width: r.width, left: r.left };
      });
      assert.deepEqual(box, { top: 72 + 12, bottom: dockHeight + 12, width: 1056, left: (1220 - 1056) / 2 });
    });
  }
  await withPage({}, async (page) => {
    await page.click('[data-window="close"]');
    await ui.animationsDone(page, "#confirm");
    const sizes = await page.evaluate(() =>
      ["#accept", "#confirm .cap button"].map((selector) => {
        const r = document.querySelector(selector).getBoundingClientRect();
        return [r.height, r.width];
      }),
    );
    assert.equal(sizes[0][0], 44);
    assert.deepEqual(sizes[1], [44, 40]);
  });
});

test("a switch row puts the switch at the control's right end and its ON/OFF text 19px to its left", async () => {
  await withPage({}, async (page) => {
    // A row laid out the way the game settings editor builds one: label, then the control holding
    // the switch followed by its output.
    const boxes = await page.evaluate(() => {
      const row = document.createElement("div");
      row.className = "game-setting-row";
      const label = document.createElement("label");
      label.textContent = "Vertical sync";
      const control = document.createElement("div");
      control.className = "game-setting-control";
      const toggle = document.createElement("input");
      toggle.type = "checkbox";
      toggle.className = "game-setting-toggle";
      const output = document.createElement("output");
      output.textContent = "ON";
      control.append(toggle, output);
      row.append(label, control);
      document.getElementById("game-settings-fields").append(row);
      document.getElementById("settings").showModal();
      const box = (element) => element.getBoundingClientRect();
      return { control: box(control), toggle: box(toggle), output: box(output) };
    });
    assert.equal(boxes.toggle.width, 39);
    assert.equal(Math.round(boxes.toggle.right), Math.round(boxes.control.right));
    assert.equal(Math.round(boxes.toggle.left - boxes.output.right), 19);
  });
});
