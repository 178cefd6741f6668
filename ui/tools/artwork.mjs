// The launcher's own artwork, drawn from geometry: the visor mark, the logo lockup (mark and word
// mark) and the default pilot picture. Colours follow the page palette.
import { createImage, ellipse, fillPolygons, parseColor, rect, shade, stroke, toBytes, transform } from "./raster.mjs";

const OFF_WHITE = parseColor("#f4f5f0");
const CYAN = parseColor("#52d5ec");

// The mark in a 320 x 280 box: a helmet shield with a visor slit and cyan accents.
const MARK_SHIELD = [[44, 24], [276, 24], [304, 118], [236, 256], [84, 256], [16, 118]];
const MARK_VISOR = [[70, 96], [250, 96], [232, 152], [88, 152]];
const MARK_GLINT = [[104, 112], [196, 112], [188, 132], [96, 132]];
const MARK_CHIN = [[132, 196], [188, 196], [176, 218], [144, 218]];
const MARK_CREST = [[148, 24], [172, 24], [166, 70], [154, 70]];

function drawMark(image, scale, dx, dy) {
  const t = (ring) => transform(ring, scale, dx, dy);
  fillPolygons(image, [t(MARK_SHIELD), t(MARK_VISOR), t(MARK_CHIN), t(MARK_CREST)], OFF_WHITE);
  fillPolygons(image, [t(MARK_GLINT)], CYAN);
  fillPolygons(image, [t(MARK_CHIN)], CYAN);
}

export function visorMark() {
  const image = createImage(320, 280);
  drawMark(image, 1, 0, 0);
  return { width: 320, height: 280, rgba: toBytes(image) };
}

// Block letters in a 100 x 150 cell: centre lines stroked 24 wide, or filled outlines where
// diagonals meet (square caps would notch the apex).
const LETTERS = {
  Q: { lines: [[[13, 13], [87, 13], [87, 137], [13, 137], [13, 13]], [[60, 110], [90, 142]]] },
  U: { lines: [[[13, 13], [13, 137], [87, 137], [87, 13]]] },
  O: { lines: [[[13, 13], [87, 13], [87, 137], [13, 137], [13, 13]]] },
  R: { lines: [[[13, 137], [13, 13], [87, 13], [87, 75], [13, 75]], [[56, 80], [87, 137]]] },
  V: { fill: [[[1, 1], [26, 1], [50, 104], [74, 1], [99, 1], [63, 149], [37, 149]]] },
  A: {
    fill: [
      [[37, 1], [63, 1], [99, 149], [74, 149], [66, 114], [34, 114], [26, 149], [1, 149]],
      [[39, 91], [61, 91], [50, 44]],
    ],
  },
  N: { fill: [[[1, 1], [25, 1], [75, 100], [75, 1], [99, 1], [99, 149], [75, 149], [25, 50], [25, 149], [1, 149]]] },
  T: { lines: [[[13, 13], [87, 13]], [[50, 13], [50, 137]]] },
};

export function lockup() {
  const width = 1532;
  const height = 280;
  const image = createImage(width, height);
  drawMark(image, 1, 0, 0);
  const word = "QUORVANTA";
  const cell = 100;
  const gap = 24;
  const left = 372;
  const top = 65;
  [...word].forEach((letter, i) => {
    const x = left + i * (cell + gap);
    const shape = LETTERS[letter];
    for (const line of shape.lines ?? []) stroke(image, line.map(([px, py]) => [x + px, top + py]), 24, OFF_WHITE);
    if (shape.fill) fillPolygons(image, shape.fill.map((ring) => transform(ring, 1, x, top)), OFF_WHITE);
  });
  // Cyan accent rule under the second half of the word mark.
  const accentLeft = left + 4 * (cell + gap);
  fillPolygons(image, [[[accentLeft, 240], [left + 9 * (cell + gap) - gap, 240], [left + 9 * (cell + gap) - gap - 10, 252], [accentLeft - 10, 252]]], CYAN);
  return { width, height, rgba: toBytes(image) };
}

// A white robot pilot with a dark visor before a dark grid, 1280 x 768.
export function defaultPilot() {
  const width = 1280;
  const height = 768;
  const image = createImage(width, height);
  shade(image, (x, y) => {
    const glow = Math.max(0, 1 - Math.hypot(x - 640, y - 300) / 700);
    const onGrid = x % 64 < 1.5 || y % 64 < 1.5;
    const base = [0.035 + glow * 0.04, 0.06 + glow * 0.07, 0.08 + glow * 0.09];
    return onGrid ? [base[0] + 0.05, base[1] + 0.09, base[2] + 0.11, 1] : [...base, 1];
  });
  const white = parseColor("#e9edef");
  const shadow = parseColor("#b9c3c8");
  const dark = parseColor("#0a1116");
  // Shoulders and chest.
  fillPolygons(image, [[[300, 768], [360, 560], [480, 500], [800, 500], [920, 560], [980, 768]]], shadow);
  fillPolygons(image, [[[340, 768], [392, 584], [500, 530], [780, 530], [888, 584], [940, 768]]], white);
  fillPolygons(image, [rect(585, 430, 110, 90)], shadow);
  fillPolygons(image, [[[560, 620], [720, 620], [700, 660], [580, 660]]], CYAN);
  // Head with ear pieces and antenna.
  fillPolygons(image, [rect(430, 230, 40, 130), rect(810, 230, 40, 130)], shadow);
  fillPolygons(image, [rect(632, 40, 16, 70)], shadow);
  fillPolygons(image, [ellipse(640, 40, 16, 16)], CYAN);
  fillPolygons(image, [ellipse(640, 290, 190, 200)], white);
  // Visor and its reflections.
  fillPolygons(image, [ellipse(640, 300, 152, 92)], dark);
  stroke(image, [[540, 262], [600, 240]], 8, parseColor("#52d5ec", 0.8));
  stroke(image, [[690, 360], [740, 336]], 6, parseColor("#52d5ec", 0.5));
  return { width, height, rgba: toBytes(image) };
}
