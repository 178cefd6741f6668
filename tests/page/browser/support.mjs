// Browser test support: the built page served over local HTTP with the launcher's content
// policy, Debian's Chromium driven by playwright-core, and a scripted stand-in for the shell bridge.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { accessSync, constants, mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { delimiter, extname, join, normalize } from "node:path";
import { after, before } from "node:test";
import { SERVICE_ORIGIN, routeServiceHost } from "./service-host.mjs";

const require = createRequire(import.meta.url);
const pageDir = process.env.QV_PAGE_DIR;
const policyFile = process.env.QV_PAGE_POLICY;
export const artifactsDir = process.env.QV_PAGE_ARTIFACTS ?? join(process.cwd(), "test-artifacts", "page");
if (!pageDir || !policyFile) throw new Error("QV_PAGE_DIR and QV_PAGE_POLICY must name the built page and its policy");

const SCRIPT = "/assets/index-D2XfMK_N.js";
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".ttf": "font/ttf",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".wav": "audio/wav",
};

// The policy exactly as the shell sends it: the service origin filled in, the script's hash added.
export function pagePolicy(serviceOrigin = SERVICE_ORIGIN) {
  const digest = createHash("sha256").update(readFileSync(join(pageDir, SCRIPT))).digest("base64");
  return readFileSync(policyFile, "utf8")
    .trim()
    .replaceAll("{{SERVICE_ORIGIN}}", serviceOrigin)
    .replace("{{SCRIPT_HASH}}", `'sha256-${digest}'`);
}

export function startServer() {
  const policy = pagePolicy();
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname));
    const file = path === "/" ? "/index.html" : path;
    let body;
    try {
      body = readFileSync(join(pageDir, file));
    } catch {
      response.writeHead(404).end();
      return;
    }
    const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) headers["content-security-policy"] = policy;
    response.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => server.close() });
    });
  });
}

// The first executable file `name` in a folder of PATH, found as a shell would, without one.
function onPath(name) {
  for (const folder of (process.env.PATH ?? "").split(delimiter)) {
    const candidate = join(folder || ".", name);
    try {
      accessSync(candidate, constants.X_OK);
      if (statSync(candidate).isFile()) return candidate;
    } catch {}
  }
  throw new Error(`${name} is not on PATH`);
}

export async function launchBrowser() {
  const { chromium } = require("playwright-core");
  const executablePath = onPath("chromium");
  return chromium.launch({ executablePath, chromiumSandbox: false, args: ["--disable-gpu", "--mute-audio"] });
}

// Runs in the page before its script: the shell bridge as the launcher injects it, answering each
// command from a table the test sets, recording every call and window operation.
function fakeShell(options) {
  const fake = {
    calls: [],
    windowCalls: [],
    violations: [],
    snapshot: options.snapshot,
    replies: options.replies ?? {},
    pending: {},
    maximized: false,
    resize: null,
    visibility: "visible",
  };
  window.__fake = fake;
  document.addEventListener("securitypolicyviolation", (event) => {
    fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  Object.defineProperty(document, "visibilityState", { get: () => fake.visibility, configurable: true });
  Object.defineProperty(document, "hidden", { get: () => fake.visibility === "hidden", configurable: true });
  fake.setVisibility = (value) => {
    fake.visibility = value;
    document.dispatchEvent(new Event("visibilitychange"));
  };
  // A reply: {value}, {error}, or {hold: true} to keep the call open until fake.release(command, reply).
  fake.answer = (command, args) => {
    const reply = command === "snapshot" && !(command in fake.replies) ? { value: fake.snapshot } : fake.replies[command] ?? { value: null };
    if (reply.hold) {
      return new Promise((resolve, reject) => {
        (fake.pending[command] ??= []).push({ resolve, reject });
      });
    }
    const copy = reply.value === undefined ? null : JSON.parse(JSON.stringify(reply.value));
    return "error" in reply ? Promise.reject(reply.error) : Promise.resolve(copy);
  };
  fake.release = (command, reply) => {
    const waiting = fake.pending[command]?.shift();
    if (!waiting) throw new Error(`no open ${command} call`);
    if ("error" in reply) waiting.reject(reply.error);
    else waiting.resolve(reply.value ?? null);
  };
  if (!options.bridge) return;
  const windowCall = (name, result) => () => {
    fake.windowCalls.push(name);
    const failure = fake.replies[`window.${name}`];
    if (failure) return Promise.reject(failure.error);
    return Promise.resolve(typeof result === "function" ? result() : result);
  };
  window.__QUORVANTA_SHELL__ = {
    invoke(command, args) {
      fake.calls.push({ command, args });
      return fake.answer(command, args);
    },
    window: {
      minimize: windowCall("minimize"),
      toggleMaximize: windowCall("toggleMaximize", () => {
        fake.maximized = !fake.maximized;
      }),
      isMaximized: windowCall("isMaximized", () => fake.maximized),
      close: windowCall("close"),
      onResized(callback) {
        fake.resize = callback;
        return Promise.resolve(() => {
          fake.resize = null;
        });
      },
    },
  };
}

// Runs in the page before its script: every video the page has or adds loops. A test clip lasts
// about 0.6 s, and at its end the film moves on to its next clip; looping, no clip ends by itself
// while a test reads which one the film shows, however slowly a loaded machine runs the test. A
// test that checks what an end does lets its clip end itself.
function loopEveryVideo() {
  const loop = (node) => {
    if (node instanceof HTMLVideoElement) node.loop = true;
    if (node instanceof Element) for (const video of node.querySelectorAll("video")) video.loop = true;
  };
  new MutationObserver((records) => {
    for (const record of records) record.addedNodes.forEach(loop);
  }).observe(document, { childList: true, subtree: true });
}

export const SIGNED_IN_READY = {
  connecting: false,
  realmHealth: {
    tessivar: { checking: false, health: { online: true, protocol: 3, players: 120, responseMs: 42 } },
    ptr: { checking: false, health: null },
  },
  switchingRealm: null,
  selectedRealm: "tessivar",
  root: "/home/pilot/.local/share/Quorvanta Ryvo Development",
  account: { username: "ada", remembered: true },
  installed: { sequence: 5, version: "1.5.0", folder: "versions/5", files: {} },
  latest: {
    realm: "tessivar",
    sequence: 5,
    launcher_sequence: 5,
    protocol: 3,
    version: "1.5.0",
    package: "Quorvanta-Ryvo-Windows-5.zip",
    sha256: "0".repeat(64),
    launcher_sha256: "0".repeat(64),
    package_bytes: 2147483648,
    launcher_bytes: 1048576,
    notes: [],
    release_history: [],
  },
  health: { online: true, protocol: 3, players: 120, responseMs: 42 },
  servicesReady: true,
  busy: false,
  running: false,
  progress: null,
  notice: "Ready for your next session",
  detail: "",
};

export function snapshotWith(change) {
  return { ...structuredClone(SIGNED_IN_READY), ...change };
}

// One page under test with its own context, clock, looping videos and recorded console errors.
export async function openPage(browser, server, { bridge = true, snapshot = SIGNED_IN_READY, replies = {}, viewport, withoutScript = false, service } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1220, height: 820 } });
  // Actions and waits end on what the page does, not after a fixed time that a loaded machine can
  // pass; each test's budget (the runner's --test-timeout) bounds them.
  context.setDefaultTimeout(0);
  await routeServiceHost(context, service);
  const page = await context.newPage();
  const requests = [];
  page.on("request", (request) => requests.push(new URL(request.url()).pathname));
  if (withoutScript) await page.route(`**${SCRIPT}`, (route) => route.abort());
  const consoleErrors = [];
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(error.message));
  // Time stands still unless a test moves it, so timers fire only when the test says.
  const start = new Date("2026-01-05T10:00:00Z").getTime();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
  await page.addInitScript(loopEveryVideo);
  await page.addInitScript(fakeShell, { bridge, snapshot, replies });
  await page.goto(server.url);
  await settle(page);
  return {
    page,
    requests,
    consoleErrors,
    close: () => context.close(),
  };
}

// Lets pending promise chains run without moving the clock: message-channel tasks are not among
// the faked timers. What the browser delivers as a task of its own, unordered with these turns (a
// dialog's close event, which Chromium sends with its next frame; a scroll; a media event), is
// waited for by the outcome instead: `closing`, `eventually` or a wait on the state it leaves.
export async function settle(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 5; i++) {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      });
    }
  });
}

export async function advance(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

export const calls = (page, command) =>
  page.evaluate((name) => window.__fake.calls.filter((c) => !name || c.command === name).map((c) => c.command), command);

export const clearCalls = (page) => page.evaluate(() => (window.__fake.calls.length = 0));

export const setSnapshot = (page, snapshot) => page.evaluate((s) => (window.__fake.snapshot = s), snapshot);

export const setReply = (page, command, reply) => page.evaluate(([c, r]) => (window.__fake.replies[c] = r), [command, reply]);

export const text = (page, selector) => page.locator(selector).textContent();

// Lets the element's running animations (a dialog's entrance) end, so that its box is measured
// where it comes to rest rather than part-way through the rise.
export const animationsDone = (page, selector) =>
  page.evaluate(
    (s) => Promise.all(document.querySelector(s).getAnimations({ subtree: true }).map((a) => a.finished)),
    selector,
  );

// Reads `probe` in the page until it gives `expected`, for outcomes that arrive through browser
// events rather than the page's own timers; returns the value read. It has no time limit of its
// own, which a loaded machine could pass: the test's budget bounds it.
export async function eventually(page, probe, expected) {
  for (;;) {
    const value = await page.evaluate(probe);
    if (value === expected) return value;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Runs `action`, which closes the dialog `id`, and waits until the browser has delivered the
// dialog's close event: Chromium sends it with its next frame, after the action has returned and
// unordered with the turns of `settle`. Listeners run in the order they were added, so once this
// one has run, so have the page's own close handlers. A close event of an earlier closing that
// arrives while the dialog is open again is not the one waited for, as the page ignores it too.
export async function closing(page, id, action) {
  const watch = await page.evaluateHandle((dialogId) => {
    const dialog = document.getElementById(dialogId);
    const closed = new Promise((resolve) => {
      dialog.addEventListener("close", function heard() {
        if (dialog.open) return;
        dialog.removeEventListener("close", heard);
        resolve();
      });
    });
    // Held in an object: a promise handed back by itself would be waited for here.
    return { closed };
  }, id);
  try {
    await action();
    if (await page.evaluate((dialogId) => document.getElementById(dialogId).open, id)) {
      throw new Error(`#${id} is still open after the action that should close it`);
    }
    await watch.evaluate((held) => held.closed);
  } finally {
    await watch.dispose();
  }
}

export async function toastText(page) {
  return page.evaluate(() => {
    const toast = document.getElementById("toast");
    return toast.hidden ? null : toast.textContent;
  });
}

// No content-policy violation and no console error about one.
export async function policyClean(opened) {
  const violations = await opened.page.evaluate(() => window.__fake.violations);
  const cspErrors = opened.consoleErrors.filter((line) => /Content Security Policy|Refused to/i.test(line));
  return [...violations, ...cspErrors];
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  // Finite transitions are run to their end, so colours are final rather than mid-fade.
  await page.screenshot({ path: join(artifactsDir, `${name}.png`), animations: "disabled" });
}

// Registers one server and one browser for the calling test file and returns `withPage`, which
// opens a page, runs the body and then requires that the content policy blocked nothing.
export function pageSuite() {
  const shared = {};
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    shared.server?.close();
  });
  return async function withPage(options, body) {
    const opened = await openPage(shared.browser, shared.server, options);
    try {
      await body(opened.page, opened);
      assert.deepEqual(await policyClean(opened), []);
    } finally {
      await opened.close();
    }
  };
}
