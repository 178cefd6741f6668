// The built page folder: exactly the ten files the shell embeds, in the formats the page and the
// shell rely on, and every path the document and the style sheet name present among them.
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

const pageDir = process.env.QV_PAGE_DIR;
const read = (path) => readFileSync(join(pageDir, path));

const FILES = {
  "index.html": null,
  "assets/index-D2XfMK_N.js": null,
  "assets/index-N64pmO37.css": null,
  "assets/IBMPlexSans_400Regular-rHdpeWlo.ttf": 218236,
  "assets/IBMPlexSans_700Bold-DfEv2__I.ttf": 218212,
  "assets/BarlowCondensed_700Bold-B8gd-ZdH.ttf": 104316,
  "assets/DMMono_400Regular-CHcedrof.ttf": 48852,
  "assets/lockup-light-Chmj3xRE.png": null,
  "assets/default-pilot-y7irFzhZ.jpg": null,
  "assets/display_click-DhHY94WH.wav": 24352,
};

function pngHeader(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(bytes.toString("ascii", 12, 16), "IHDR");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colour: bytes[25] };
}

// Walks the JPEG markers to the frame header.
function jpegFrame(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8);
  for (let at = 2; at < bytes.length; ) {
    const marker = bytes.readUInt16BE(at);
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xffc0 && marker <= 0xffcf && ![0xffc4, 0xffc8, 0xffcc].includes(marker)) {
      return { marker, height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7), components: bytes[at + 9] };
    }
    at += 2 + length;
  }
  throw new Error("no frame header");
}

test("the folder holds exactly the ten page files, fonts at their published sizes", () => {
  const found = [
    ...readdirSync(pageDir).filter((name) => name !== "assets"),
    ...readdirSync(join(pageDir, "assets")).map((name) => `assets/${name}`),
  ].sort();
  assert.deepEqual(found, Object.keys(FILES).sort());
  for (const [path, size] of Object.entries(FILES)) {
    if (size !== null) assert.equal(statSync(join(pageDir, path)).size, size, path);
  }
});

test("the images have the sizes and layouts the page is drawn for", () => {
  assert.deepEqual(pngHeader(read("assets/lockup-light-Chmj3xRE.png")), { width: 1532, height: 280, depth: 8, colour: 6 });
  assert.deepEqual(jpegFrame(read("assets/default-pilot-y7irFzhZ.jpg")), { marker: 0xffc0, width: 1280, height: 768, components: 3 });
  const html = read("index.html").toString("utf8");
  const mark = html.match(/src="data:image\/png;base64,([A-Za-z0-9+/=]+)"/);
  assert.ok(mark, "the visor mark is inline");
  assert.deepEqual(pngHeader(Buffer.from(mark[1], "base64")), { width: 320, height: 280, depth: 8, colour: 6 });
});

test("the click is 16-bit mono PCM at 48 kHz, 12,154 samples, ending in silence", () => {
  const wav = read("assets/display_click-DhHY94WH.wav");
  assert.equal(wav.toString("ascii", 0, 4), "RIFF");
  assert.equal(wav.toString("ascii", 8, 16), "WAVEfmt ");
  const format = [wav.readUInt32LE(16), wav.readUInt16LE(20), wav.readUInt16LE(22), wav.readUInt32LE(24), wav.readUInt32LE(28), wav.readUInt16LE(32), wav.readUInt16LE(34)];
  assert.deepEqual(format, [16, 1, 1, 48000, 96000, 2, 16]);
  assert.equal(wav.toString("ascii", 36, 40), "data");
  assert.equal(wav.readUInt32LE(40), 12154 * 2);
  const sample = (i) => wav.readInt16LE(44 + i * 2);
  const window = (fromMs, toMs) => {
    let peak = 0;
    for (let i = (fromMs * 48) | 0; i < (toMs * 48) | 0; i++) peak = Math.max(peak, Math.abs(sample(i)));
    return peak / 32767;
  };
  assert.ok(window(0, 5) > 0, "sound starts within 5 ms");
  assert.ok(Math.abs(window(10, 20) - 0.46) < 0.05, "peaks near 46% around 15 ms");
  assert.equal(window(200, 253), 0, "silent after 200 ms");
});

test("the document holds no inline script, style element or handler, and names only built files", () => {
  const html = read("index.html").toString("utf8");
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i);
  assert.doesNotMatch(html, /<style\b|\son[a-z]+=/i);
  const css = read("assets/index-N64pmO37.css").toString("utf8");
  const named = new Set([...`${html}\n${css}`.matchAll(/\/assets\/[A-Za-z0-9_.-]+/g)].map((m) => m[0].slice(1)));
  assert.ok(named.size >= 8);
  for (const path of named) assert.ok(path in FILES, `${path} is a built file`);
  const script = read("assets/index-D2XfMK_N.js").toString("utf8");
  assert.doesNotMatch(script, /\.innerHTML\s*=|insertAdjacentHTML|document\.write/);
});
