// Release notes: the selected realm's builds merged from the snapshot's latest release, its
// history, the news feed's release entries and a per-realm cache in local storage, newest first.
import { byId, setText } from "../base/dom.js";
import { realmName } from "../base/format.js";
import { sameValue } from "../base/same-value.js";
import { STORAGE_QUOTA, SWITCHES_ROOM, isWide, textBytes } from "../base/storage-room.js";

const MAX_SEQUENCE = Number.MAX_SAFE_INTEGER;
const CACHE_KEY = "quorvanta.release-notes.v1";
const CACHE_MAX_CHARS = 1100000;
// The bare key at the most the cache load reads, in wide characters.
const BARE_MAX_BYTES = textBytes(CACHE_KEY.length, false) + textBytes(CACHE_MAX_CHARS, true);
// Each realm's cache, key and value, may take this much of the storage quota: both realms' caches
// at their largest, the bare key at its largest and the page's switches then fit together, so no
// cache write and no switch is refused for want of room.
export const CACHE_MAX_BYTES = Math.floor((STORAGE_QUOTA - SWITCHES_ROOM - BARE_MAX_BYTES) / 2);
const LIST_LIMIT = 100;
// The live realm keeps only builds from 90 on once it has reached build 90.
const LIVE_CUT = 90;

const codePoints = (text) => [...text].length;

function isObject(value) {
  return typeof value === "object" && value !== null;
}

function isSequence(value) {
  return Number.isInteger(value) && value >= 1 && value <= MAX_SEQUENCE;
}

function noteText(value, limit) {
  return typeof value === "string" && value.trim() !== "" && codePoints(value) <= limit;
}

function validSection(section) {
  return (
    isObject(section) &&
    noteText(section.title, 80) &&
    Array.isArray(section.items) &&
    section.items.length >= 1 &&
    section.items.length <= 12 &&
    section.items.every((item) => noteText(item, 512))
  );
}

// The notes value itself when every section is within bounds, else no notes at all.
export function validNotes(notes) {
  if (!Array.isArray(notes) || notes.length > 8) return [];
  return notes.every(validSection) ? notes : [];
}

export function isReleaseEntry(value) {
  if (!isObject(value) || Array.isArray(value) || !isSequence(value.sequence)) return false;
  if (value.version && !(typeof value.version === "string" && value.version.length <= 80)) return false;
  if (value.protocol && !isSequence(value.protocol)) return false;
  return validNotes(value.notes).length > 0;
}

// An entry the page makes itself: keys in a fixed order, keys without a value left out.
function releaseEntry(sequence, version, protocol, notes, website) {
  return { sequence, version: version || undefined, protocol: protocol || undefined, notes, website };
}

export function mergeReleases(current, ...lists) {
  const cut = current.realm === "tessivar" && current.sequence >= LIVE_CUT;
  const bySequence = new Map();
  for (const list of lists) {
    if (!Array.isArray(list) || list.length > LIST_LIMIT) continue;
    for (const entry of list) {
      if (!isReleaseEntry(entry) || entry.sequence > current.sequence) continue;
      if (cut && entry.sequence < LIVE_CUT) continue;
      bySequence.set(entry.sequence, entry);
    }
  }
  const { realm: _realm, ...build } = current;
  if (validNotes(build.notes).length === 0) build.notes = bySequence.get(build.sequence)?.notes ?? [];
  bySequence.set(build.sequence, build);
  return [...bySequence.values()].sort((a, b) => b.sequence - a.sequence).slice(0, cut ? 100 : 50);
}

// The stored form of a newest-first release list under `key`: a value longer than the cache load
// reads would be ignored whole, and one past the cache's room in storage would be refused, so the
// oldest builds are left out until it fits both. With `heldWide`, every string is counted at two
// bytes a unit, as the engine may hold it whatever it holds.
export function fittingCache(entries, key, heldWide = false) {
  const parts = entries.map((entry) => JSON.stringify(entry));
  const wide = parts.map(isWide);
  let wideParts = wide.filter(Boolean).length;
  let length = 2 + Math.max(0, parts.length - 1) + parts.reduce((sum, part) => sum + part.length, 0);
  const keyBytes = textBytes(key.length, heldWide || isWide(key));
  const fits = () =>
    length <= CACHE_MAX_CHARS && keyBytes + textBytes(length, heldWide || wideParts > 0) <= CACHE_MAX_BYTES;
  while (parts.length > 0 && !fits()) {
    length -= parts.pop().length + (parts.length > 0 ? 1 : 0);
    if (wide.pop()) wideParts -= 1;
  }
  return `[${parts.join(",")}]`;
}

// Whether the cache load still reads the bare key: the live realm has no cache of its own yet and
// the bare key's value is one the load takes.
function bareKeyRead(storage) {
  const own = storage.getItem(`${CACHE_KEY}.tessivar`);
  const bare = storage.getItem(CACHE_KEY);
  return (own === null || own === "") && bare !== null && bare !== "" && bare.length <= CACHE_MAX_CHARS;
}

function stored(storage, key, value) {
  try {
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

// After a refused write. WebKit holds every string parsed from a text with a character above
// U+00FF two bytes a unit, all-ASCII ones too, and so the JSON text made of them: the value may
// take twice the room it was counted for. The bare key's room is freed and the value written again;
// when still refused, the cache is sized as if held wide, which fits its room however it is held.
function storeRefused(storage, key, realm, entries, value) {
  const bare = storage.getItem(CACHE_KEY);
  const stillRead = bareKeyRead(storage);
  // The test realm's write leaves the bare key while it is the live realm's only cache.
  const free = bare !== null && (realm === "tessivar" || !stillRead);
  // The live realm's write gives up its older cache only once something can be stored: its own
  // value is missing or empty here, which the load takes alike, so an empty one is the test.
  const keepOlder = free && stillRead;
  if (keepOlder) storage.setItem(key, "");
  if (free) storage.removeItem(CACHE_KEY);
  if (free && stored(storage, key, value)) return;
  try {
    storage.setItem(key, fittingCache(entries, key, true));
  } catch (error) {
    // Nothing could be stored: the live realm goes on reading its older cache.
    if (keepOlder) {
      storage.removeItem(key);
      stored(storage, CACHE_KEY, bare);
    }
    throw error;
  }
}

// Stores a realm's merged list under the realm's own key. Once the live realm has its own cache,
// the bare key is never read again, so it is removed to give its room back.
export function writeReleaseCache(storage, realm, entries) {
  const key = `${CACHE_KEY}.${realm}`;
  const value = fittingCache(entries, key);
  if (!stored(storage, key, value)) storeRefused(storage, key, realm, entries, value);
  if (realm === "tessivar") storage.removeItem(CACHE_KEY);
}

function openStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function element(tag, text) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  return node;
}

export function createReleaseNotes(list, content) {
  const chart = byId("performance-chart");
  const chartHeading = chart.querySelector("h2");
  const chartImage = chart.querySelector("img");
  const storage = openStorage();
  let loadedRealm = null;
  let cachedEntries = [];
  let selectedSequence = null;
  let headSequence = null;
  let renderKey = "";
  // The latest release the shown list was merged from.
  let mergedLatest = null;
  let websiteEntries = [];
  let websiteNotes = [];
  let shownVideo = null;

  function stopMedia(drop = false) {
    if (chart.open) chart.close();
    if (!shownVideo) return;
    try {
      shownVideo.pause();
      shownVideo.currentTime = 0;
    } catch {
      // A video that cannot seek stays where it is.
    }
    if (!drop) return;
    shownVideo.removeAttribute("src");
    shownVideo.load();
    shownVideo = null;
  }

  function readCache(key) {
    const value = storage.getItem(key);
    return value === null || value === "" ? null : value;
  }

  function loadReleaseCache(realm) {
    stopMedia(true);
    loadedRealm = realm;
    renderKey = "";
    selectedSequence = null;
    headSequence = null;
    cachedEntries = [];
    if (!storage) return;
    try {
      let value = readCache(`${CACHE_KEY}.${realm}`);
      // The bare key is an older cache of the live realm, read until the realm's own key is written.
      if (value === null && realm === "tessivar") value = readCache(CACHE_KEY);
      if (value === null || value.length > CACHE_MAX_CHARS) return;
      const parsed = JSON.parse(value);
      if (Array.isArray(parsed)) cachedEntries = parsed.filter(isReleaseEntry);
    } catch {
      cachedEntries = [];
    }
  }

  function openReleaseImage(title, src, alt = title) {
    chartHeading.textContent = title;
    chartImage.alt = alt;
    chartImage.src = src;
    if (!chart.open) chart.showModal();
    chart.scrollTop = 0;
  }

  function metaLine(entry) {
    const parts = [];
    if (entry.version) parts.push(entry.version);
    if (entry.protocol) parts.push(`Protocol ${entry.protocol}`);
    parts.push(loadedRealm === "ptr" ? "PTR · Public test realm" : "Tessivar");
    const meta = element("div", parts.join(" / "));
    meta.className = "patch-meta";
    return meta;
  }

  function videoFigure(sequence, video) {
    const figure = element("figure");
    figure.className = "release-media";
    const player = element("video");
    player.controls = true;
    player.muted = true;
    player.playsInline = true;
    player.preload = "none";
    player.poster = video.poster;
    player.setAttribute("aria-label", `Build ${sequence} gameplay footage`);
    player.addEventListener("error", () => figure.remove());
    player.src = video.src;
    figure.append(player, element("figcaption", video.caption));
    shownVideo = player;
    return figure;
  }

  function chartPreview(data) {
    const preview = byId("performance-preview").content.firstElementChild.cloneNode(true);
    const image = preview.querySelector("img");
    image.loading = "lazy";
    image.addEventListener("error", () => preview.remove());
    image.src = data.src;
    preview.querySelector("span span").textContent = data.description;
    preview.querySelector("small").textContent = data.details;
    preview.addEventListener("click", () => openReleaseImage(data.title, data.src, data.alt));
    return preview;
  }

  function imageTiles(images) {
    const tiles = element("div");
    tiles.className = "release-images";
    for (const data of images) {
      const button = element("button");
      button.type = "button";
      button.setAttribute("aria-haspopup", "dialog");
      const image = element("img");
      image.loading = "lazy";
      image.alt = "";
      image.addEventListener("error", () => button.remove());
      image.src = data.src;
      button.append(image, element("span", data.title));
      button.addEventListener("click", () => openReleaseImage(data.title, data.src));
      tiles.append(button);
    }
    return tiles;
  }

  function noteSections(notes) {
    if (notes.length === 0) return [element("p", "Detailed release notes are not available for this build.")];
    return notes.flatMap((section) => {
      const items = element("ul");
      for (const item of section.items) items.append(element("li", item));
      return [element("h3", section.title.toUpperCase()), items];
    });
  }

  function showRelease(entry) {
    stopMedia(true);
    selectedSequence = entry.sequence;
    for (const button of list.querySelectorAll("button")) {
      button.setAttribute("aria-current", button.dataset.sequence === String(entry.sequence) ? "true" : "false");
    }
    const media = websiteEntries.find((candidate) => candidate?.sequence === entry.sequence);
    const parts = [element("h2", `Build ${entry.sequence}`), metaLine(entry)];
    if (media?.video) parts.push(videoFigure(entry.sequence, media.video));
    if (media?.chart) parts.push(chartPreview(media.chart));
    parts.push(...noteSections(validNotes(entry.notes)));
    if (media?.images?.length) parts.push(imageTiles(media.images));
    content.replaceChildren(...parts);
    content.scrollTop = 0;
  }

  function rebuildList(hasLatest) {
    const buttons = cachedEntries.map((entry, index) => {
      const button = element("button");
      button.className = "release-item";
      button.dataset.sequence = String(entry.sequence);
      button.append(element("strong", `Build ${entry.sequence}`));
      if (index === 0) button.append(element("small", hasLatest ? "Current release" : "Latest available"));
      button.addEventListener("click", () => showRelease(entry));
      return button;
    });
    list.replaceChildren(...buttons);
  }

  function newestEntry() {
    let head = null;
    for (const entry of [...websiteNotes, ...cachedEntries]) {
      if (isReleaseEntry(entry) && (head === null || entry.sequence > head.sequence)) head = entry;
    }
    return head;
  }

  function writeCache() {
    if (!storage) return;
    try {
      writeReleaseCache(storage, loadedRealm, cachedEntries);
    } catch {
      // Full or refused storage: the list still shows, it is just not kept.
    }
  }

  function releaseNotes(latest, realm, feedEntries = []) {
    const id = realm === "ptr" ? "ptr" : "tessivar";
    if (id !== loadedRealm) loadReleaseCache(id);
    if (feedEntries !== websiteEntries) {
      websiteEntries = feedEntries;
      websiteNotes = (Array.isArray(feedEntries) ? feedEntries : []).map((entry) =>
        releaseEntry(entry.sequence, entry.version, entry.protocol, entry.notes, true),
      );
      renderKey = "";
    }
    // The same release on the same list merges to the same entries: nothing to rebuild or compare.
    if (renderKey !== "" && sameValue(latest, mergedLatest)) return cachedEntries[0];
    const hasLatest = Boolean(latest);
    const head = hasLatest ? latest : newestEntry();
    if (!head) {
      // Each poll comes here again: write only what changed, so an idle page redraws nothing.
      if (list.firstChild) list.replaceChildren();
      setText(content, `${realmName(id)} release notes are unavailable. Connect to the realm to load them.`);
      renderKey = "";
      return undefined;
    }
    if (selectedSequence === null || selectedSequence === headSequence) selectedSequence = head.sequence;
    headSequence = head.sequence;
    const feed = websiteNotes.length ? websiteNotes : cachedEntries.filter((entry) => entry.website === true);
    const feedEntry = feed.find((entry) => entry.sequence === head.sequence);
    const current = {
      realm: id,
      ...releaseEntry(head.sequence, head.version, head.protocol, feedEntry ? feedEntry.notes : head.notes, Boolean(feedEntry)),
    };
    cachedEntries = mergeReleases(current, cachedEntries, head.release_history, feed);
    mergedLatest = latest;
    const key = String(hasLatest) + JSON.stringify(cachedEntries);
    if (key === renderKey) return cachedEntries[0];
    renderKey = key;
    writeCache();
    rebuildList(hasLatest);
    showRelease(cachedEntries.find((entry) => entry.sequence === selectedSequence) ?? cachedEntries[0]);
    return cachedEntries[0];
  }

  releaseNotes.stopMedia = () => stopMedia(false);
  return releaseNotes;
}

// The one controller of the page, created at start before the first render.
export let releaseNotes = null;

export function installReleaseNotes(onOpened) {
  releaseNotes = createReleaseNotes(byId("release-list"), byId("patch-content"));
  const opener = byId("open-releases");
  opener.addEventListener("click", () => {
    opener.focus({ preventScroll: true });
    const dialog = byId("releases");
    if (!dialog.open) dialog.showModal();
    onOpened();
  });
}

export function stopReleaseMedia() {
  releaseNotes?.stopMedia();
}

// The release step of the render pass: the teaser and the notes of the selected realm.
export function renderReleaseTeaser(latest, realm, feedEntries) {
  setText(byId("latest-title"), latest ? String(latest.version ?? realmName(realm)) : realmName(realm));
  const head = releaseNotes(latest, realm, feedEntries);
  let summary = "Release information unavailable";
  if (latest) summary = validNotes(head?.notes)[0]?.title ?? `Build ${latest.sequence}`;
  setText(byId("latest-summary"), summary);
}
