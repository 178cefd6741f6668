// The news feed the page fetches itself from the service host: release entries with their media for
// both realms and the background videos. Every failure is silent and keeps the last good lists.
import { validNotes } from "./release-notes.js";
import { SERVICE_ORIGIN } from "../base/service-host.js";

export const NEWS_URL = `${SERVICE_ORIGIN}/ryvo/website/launcher-news.json`;
const MEDIA_FOLDER = `${SERVICE_ORIGIN}/ryvo/website/assets/`;
export const NEWS_LIMIT_BYTES = 524288;
export const NEWS_TIMEOUT_MS = 10000;
const MAX_SEQUENCE = Number.MAX_SAFE_INTEGER;
const IMAGE_TYPES = ["jpg", "png", "webp"];
const VIDEO_TYPES = ["webm", "mp4"];
const LIST_KEYS = ["tessivar", "ptr", "home", "login"];
// Letters, digits, "_" and "-", one dot, a lower-case extension: no paths, quotes or brackets, so
// the address is also safe inside a style-sheet url() value.
const MEDIA_NAME = /^[A-Za-z0-9_-]+\.([a-z0-9]+)$/;

// The page's four feed-derived lists. A list is replaced only when its content changes, so that
// the release notes and the background film can tell a change by the array's identity.
export const newsLists = { tessivar: [], ptr: [], home: [], login: [] };

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isSequence(value) {
  return Number.isInteger(value) && value >= 1 && value <= MAX_SEQUENCE;
}

export function boundedList(value, limit) {
  return Array.isArray(value) && value.length <= limit ? value : [];
}

export function validText(value, limit = 160) {
  return typeof value === "string" && value.trim() !== "" && value.length <= limit;
}

export function mediaAddress(folder, name, extensions) {
  if (typeof name !== "string" || name.length > 100) return null;
  const match = MEDIA_NAME.exec(name);
  if (!match || !extensions.includes(match[1])) return null;
  return `${MEDIA_FOLDER}${folder}/${name}`;
}

export function readNewsImage(value) {
  if (!isObject(value)) return null;
  const src = mediaAddress("game", value.src, IMAGE_TYPES);
  if (!src || !validText(value.title)) return null;
  return { src, title: value.title };
}

export function readNewsVideo(value) {
  if (!isObject(value) || !validText(value.title) || !validText(value.caption)) return null;
  const src = mediaAddress("footage", value.src, VIDEO_TYPES);
  const poster = mediaAddress("footage", value.poster, IMAGE_TYPES);
  if (!src || !poster) return null;
  return { src, poster, title: value.title, caption: value.caption };
}

function readNewsChart(value) {
  const image = readNewsImage(value);
  if (!image || !validText(value.alt, 512) || !validText(value.description) || !validText(value.details)) return null;
  return { src: image.src, title: image.title, alt: value.alt, description: value.description, details: value.details };
}

export function readNewsEntry(value) {
  if (!isObject(value) || !isSequence(value.sequence)) return null;
  const notes = validNotes(value.notes);
  if (notes.length === 0) return null;
  return {
    sequence: value.sequence,
    version: validText(value.version, 80) ? value.version : null,
    protocol: isSequence(value.protocol) ? value.protocol : null,
    notes: notes.map((section) => ({ title: section.title, items: [...section.items] })),
    images: boundedList(value.images, 8).map(readNewsImage).filter(Boolean),
    video: readNewsVideo(value.video),
    chart: readNewsChart(value.chart),
  };
}

const readEntries = (list) => list.map(readNewsEntry).filter(Boolean);

export function parseNews(value) {
  if (!isObject(value) || value.schema !== 1 || !Array.isArray(value.tessivar) || value.tessivar.length > 100) {
    throw new Error("Invalid launcher news");
  }
  // Newest build first; the sort is stable, so equal builds keep feed order.
  const tessivar = readEntries(value.tessivar).sort((a, b) => b.sequence - a.sequence);
  return {
    tessivar,
    ptr: readEntries(boundedList(value.ptr, 100)),
    home: boundedList(value.home, 8).map(readNewsVideo).filter(Boolean),
    login: tessivar.flatMap((entry) => (entry.video ? [entry.video] : [])).slice(0, 3),
  };
}

async function readCappedText(response, controller) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  let total = 0;
  let text = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > NEWS_LIMIT_BYTES) {
      controller.abort();
      throw new Error("Website news exceeds limit");
    }
    text += decoder.decode(value, { stream: true });
  }
  return text + decoder.decode();
}

export async function fetchNews() {
  const controller = new AbortController();
  // Bounds the whole exchange, body included.
  const timer = setTimeout(() => controller.abort(), NEWS_TIMEOUT_MS);
  try {
    const response = await fetch(NEWS_URL, {
      method: "GET",
      credentials: "omit",
      redirect: "error",
      referrerPolicy: "no-referrer",
      cache: "no-cache",
      signal: controller.signal,
    }).catch(() => null);
    if (!response || !response.ok || !response.body) throw new Error("Website news unavailable");
    return parseNews(JSON.parse(await readCappedText(response, controller)));
  } finally {
    clearTimeout(timer);
  }
}

// Takes the lists whose content changed; an unchanged list keeps its identity.
export function takeNewsLists(fresh) {
  for (const key of LIST_KEYS) {
    if (JSON.stringify(newsLists[key]) !== JSON.stringify(fresh[key])) newsLists[key] = fresh[key];
  }
}
