// Builds the finished page into one folder: index.html and the nine files under assets/ at the
// paths the document, the style sheet and the script name.
// Usage: node build-page.mjs OUT_DIR [SETTINGS_SCHEMA_JS]
// The script imports the game settings schema as "generated:game-settings-schema", the module the
// build generates beside the page folder (by default OUT_DIR/../generated/game-settings-schema.js).
import { copyFile, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defaultPilot, lockup, visorMark } from "./artwork.mjs";
import { encodePng } from "./png.mjs";
import { clickSamples, encodeWav } from "./sound.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, "..");
const require = createRequire(import.meta.url);

export const ASSETS = {
  script: "assets/index-D2XfMK_N.js",
  styles: "assets/index-N64pmO37.css",
  plexRegular: "assets/IBMPlexSans_400Regular-rHdpeWlo.ttf",
  plexBold: "assets/IBMPlexSans_700Bold-DfEv2__I.ttf",
  barlowBold: "assets/BarlowCondensed_700Bold-B8gd-ZdH.ttf",
  dmMono: "assets/DMMono_400Regular-CHcedrof.ttf",
  lockup: "assets/lockup-light-Chmj3xRE.png",
  pilot: "assets/default-pilot-y7irFzhZ.jpg",
  click: "assets/display_click-DhHY94WH.wav",
};

const FONTS = [
  ["plexRegular", "@expo-google-fonts/ibm-plex-sans/400Regular/IBMPlexSans_400Regular.ttf"],
  ["plexBold", "@expo-google-fonts/ibm-plex-sans/700Bold/IBMPlexSans_700Bold.ttf"],
  ["barlowBold", "@expo-google-fonts/barlow-condensed/700Bold/BarlowCondensed_700Bold.ttf"],
  ["dmMono", "@expo-google-fonts/dm-mono/400Regular/DMMono_400Regular.ttf"],
];

function loadEsbuild() {
  try {
    return require("esbuild");
  } catch {
    throw new Error("esbuild is missing: run `npm ci` in the repository root first.");
  }
}

// The service host the page fetches its news and media from, the one its content policy admits: the
// build's origin, written into the page. A build for the test launcher names instead, in
// QV_SERVICE_ORIGIN_GLOBAL, the global that the launcher sets to its run's origin before the page's
// scripts run, as each test gives the launcher a fake service host of its own.
function serviceOrigin() {
  const global = process.env.QV_SERVICE_ORIGIN_GLOBAL;
  if (!global) return JSON.stringify(process.env.QV_SERVICE_ORIGIN ?? "https://launcher.quorvanta.net");
  if (!/^[A-Za-z_$][\w$]*$/.test(global)) throw new Error(`QV_SERVICE_ORIGIN_GLOBAL is no name: ${global}`);
  return `globalThis.${global}`;
}

async function bundle(esbuild, entry, outfile, schemaModule) {
  await esbuild.build({
    alias: { "generated:game-settings-schema": schemaModule },
    define: { QV_SERVICE_ORIGIN: serviceOrigin() },
    entryPoints: [entry],
    outfile,
    bundle: true,
    minify: true,
    format: entry.endsWith(".js") ? "esm" : undefined,
    target: ["es2020"],
    external: ["/assets/*"],
    legalComments: "none",
    logLevel: "error",
  });
}

async function writeDocument(outDir) {
  const source = await readFile(join(uiDir, "index.html"), "utf8");
  if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(source) || /<style\b/i.test(source) || /\son[a-z]+=/i.test(source)) {
    throw new Error("ui/index.html must hold no inline script, style element or event handler.");
  }
  const mark = visorMark();
  const markUrl = "data:image/png;base64," + encodePng(mark.width, mark.height, mark.rgba).toString("base64");
  if (!source.includes("@VISOR_MARK@")) throw new Error("ui/index.html lacks the visor mark slot.");
  await writeFile(join(outDir, "index.html"), source.replace("@VISOR_MARK@", markUrl));
}

async function writeImages(outDir) {
  const jpeg = require("jpeg-js");
  const logo = lockup();
  await writeFile(join(outDir, ASSETS.lockup), encodePng(logo.width, logo.height, logo.rgba));
  const pilot = defaultPilot();
  const encoded = jpeg.encode({ data: Buffer.from(pilot.rgba), width: pilot.width, height: pilot.height }, 86);
  await writeFile(join(outDir, ASSETS.pilot), encoded.data);
  await writeFile(join(outDir, ASSETS.click), encodeWav(clickSamples()));
}

async function main() {
  const outDir = resolve(process.argv[2] ?? join(uiDir, "..", "build", "ui"));
  const schemaModule = resolve(process.argv[3] ?? join(outDir, "..", "generated", "game-settings-schema.js"));
  const esbuild = loadEsbuild();
  // The folder holds exactly the page's ten files, so stale ones from earlier builds go first.
  await rm(join(outDir, "assets"), { recursive: true, force: true });
  await mkdir(join(outDir, "assets"), { recursive: true });
  await bundle(esbuild, join(uiDir, "src", "main.js"), join(outDir, ASSETS.script), schemaModule);
  await bundle(esbuild, join(uiDir, "styles", "index.css"), join(outDir, ASSETS.styles), schemaModule);
  for (const [key, file] of FONTS) await copyFile(require.resolve(file), join(outDir, ASSETS[key]));
  await writeImages(outDir);
  await writeDocument(outDir);
}

main().catch((error) => {
  console.error(`page build failed: ${error.message}`);
  process.exit(1);
});
