// The page's modules import one way. base/ (the page state, the native bridge, element and text
// helpers) imports only base/, and the bridge only the page state; shared/ (the page-wide helpers
// and the poll) imports base/ and shared/; features/ import those and other features; render.js
// (the render pass) and main.js (the wiring) sit on top, and no module imports main.js, nor
// render.js besides main.js. No import cycle anywhere.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, posix, relative, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), "../../ui/src");

const LAYER_MAY_IMPORT = {
  base: ["base"],
  shared: ["base", "shared"],
  features: ["base", "shared", "features"],
  "render.js": ["base", "shared", "features"],
  "main.js": ["base", "shared", "features", "render.js"],
};

const IMPORT_FORMS = [
  /^\s*(?:import|export)\b[^'"`;]*?\bfrom\s*["']([^"']+)["']/gm,
  /^\s*import\s*["']([^"']+)["']/gm,
  /\bimport\(\s*["']([^"']+)["']\s*\)/g,
];

function modulesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return modulesUnder(path);
    return entry.name.endsWith(".js") ? [path] : [];
  });
}

// Module name (relative to ui/src, with forward slashes) to the modules it imports; imports that
// are not relative (the build's generated schema) are left out.
function importGraph(root) {
  const graph = new Map();
  for (const path of modulesUnder(root)) {
    const name = relative(root, path).split("\\").join("/");
    const source = readFileSync(path, "utf8");
    const targets = IMPORT_FORMS.flatMap((form) => [...source.matchAll(form)].map((match) => match[1]))
      .filter((specifier) => specifier.startsWith("."))
      .map((specifier) => posix.normalize(posix.join(posix.dirname(name), specifier)));
    graph.set(name, [...new Set(targets)]);
  }
  return graph;
}

function layerOf(name) {
  return name.includes("/") ? name.split("/")[0] : name;
}

// Every import that breaks the layer rules, as "from -> to" lines.
function layerBreaks(graph) {
  const breaks = [];
  for (const [from, targets] of graph) {
    const allowed = LAYER_MAY_IMPORT[layerOf(from)];
    for (const to of targets) {
      const bridgeReachesOut = from === "base/bridge.js" && to !== "base/state.js";
      if (!allowed || !allowed.includes(layerOf(to)) || bridgeReachesOut) breaks.push(`${from} -> ${to}`);
    }
  }
  return breaks;
}

// The first import cycle found, as the list of modules around it, or null.
function firstCycle(graph) {
  const done = new Set();
  const path = [];
  function visit(name) {
    const open = path.indexOf(name);
    if (open >= 0) return [...path.slice(open), name];
    if (done.has(name)) return null;
    path.push(name);
    for (const next of graph.get(name) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    done.add(name);
    return null;
  }
  for (const name of graph.keys()) {
    const cycle = visit(name);
    if (cycle) return cycle;
  }
  return null;
}

const graph = importGraph(sourceDir);

test("every module of the page lies in a layer, and every import it makes names a module", () => {
  const unplaced = [...graph.keys()].filter((name) => !(layerOf(name) in LAYER_MAY_IMPORT));
  assert.deepEqual(unplaced, [], "a new module belongs in base/, shared/ or features/");
  const missing = [...graph].flatMap(([from, targets]) => targets.filter((to) => !graph.has(to)).map((to) => `${from} -> ${to}`));
  assert.deepEqual(missing, []);
  assert.ok(graph.get("main.js").length > 10, "the import forms are read");
});

test("imports point one way: base, then shared helpers, then features, then the render pass and main", () => {
  assert.deepEqual(layerBreaks(graph), []);
});

test("no module imports itself back through others", () => {
  assert.equal(firstCycle(graph)?.join(" -> ") ?? null, null);
});

test("the checks see a break and a cycle", () => {
  const broken = new Map([
    ["base/bridge.js", ["base/state.js", "base/dom.js"]],
    ["base/dom.js", []],
    ["base/state.js", []],
    ["shared/polling.js", ["features/news.js"]],
    ["features/news.js", ["features/news-refresh.js"]],
    ["features/news-refresh.js", ["features/news.js", "render.js"]],
    ["render.js", []],
  ]);
  assert.deepEqual(layerBreaks(broken), [
    "base/bridge.js -> base/dom.js",
    "shared/polling.js -> features/news.js",
    "features/news-refresh.js -> render.js",
  ]);
  assert.deepEqual(firstCycle(broken), ["features/news.js", "features/news-refresh.js", "features/news.js"]);
});
