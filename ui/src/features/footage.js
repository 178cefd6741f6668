// The background film behind the overview: the feed's videos as a muted playlist that pauses under
// dialogs, the activity overlay, a running game and a hidden page, and gives way to reduced motion.
import { byId, setAttr } from "../base/dom.js";
import { readToggle } from "../base/stored-toggle.js";

const REDUCE_MOTION_KEY = "quorvanta.launcher.reduceMotion";
const HAVE_CURRENT_DATA = 2;

function show(element, shown) {
  if (element.hidden === shown) element.hidden = !shown;
}

export function createFilm(lists) {
  const video = document.querySelector(".film video");
  const pauseButton = byId("pause-film");
  const overview = byId("overview");
  const controls = byId("film-controls");
  const position = byId("film-position");
  const previous = byId("previous-film");
  const next = byId("next-film");
  const title = byId("film-title");
  const activity = byId("activity");
  // Read once; the page never writes it.
  const reduceMotionSetting = readToggle(REDUCE_MOTION_KEY, false);
  const motionQuery = window.matchMedia("(prefers-reduced-motion: reduce)");
  let playlist = null;
  let filmIndex = 0;
  const failedEntries = new Set();
  let loadGeneration = 0;
  let currentSource = "";
  let userPaused = false;
  let awaitingGesture = false;
  let allFailed = false;

  function releaseSource() {
    video.removeAttribute("src");
    video.load();
    currentSource = "";
  }

  function showFilmEntry() {
    const entry = playlist[filmIndex];
    const place = `${filmIndex + 1} / ${playlist.length}`;
    title.textContent = entry.title;
    position.textContent = place;
    position.setAttribute("aria-label", `${entry.title}, ${place}`);
    video.poster = entry.poster;
    // The address passed the feed's media-name rule, so it holds no quote or bracket.
    overview.style.setProperty("--film-poster", `url("${entry.poster}")`);
  }

  function loadFilm() {
    loadGeneration += 1;
    video.pause();
    currentSource = playlist[filmIndex].src;
    video.muted = true;
    video.defaultMuted = true;
    video.preload = "auto";
    video.src = currentSource;
  }

  function stepFilm(step) {
    const count = playlist.length;
    do filmIndex = (filmIndex + step + count) % count;
    while (failedEntries.has(filmIndex) && failedEntries.size < count);
    showFilmEntry();
    loadFilm();
  }

  function failFilm() {
    failedEntries.add(filmIndex);
    if (failedEntries.size >= playlist.length) {
      allFailed = true;
      releaseSource();
      syncFilm();
      return;
    }
    const lastOne = playlist.length - failedEntries.size === 1;
    previous.disabled = lastOne;
    next.disabled = lastOne;
    stepFilm(1);
  }

  function blocked() {
    return (
      document.visibilityState === "hidden" ||
      document.body.classList.contains("game-running") ||
      !activity.hidden ||
      document.querySelector("dialog[open]") !== null
    );
  }

  function play() {
    video.muted = true;
    const generation = loadGeneration;
    Promise.resolve(video.play()).catch((error) => {
      if (generation !== loadGeneration || error?.name === "AbortError") return;
      if (error?.name === "NotAllowedError") {
        awaitingGesture = true;
        userPaused = true;
        syncFilm();
        return;
      }
      failFilm();
    });
  }

  function syncFilm() {
    const reduced = reduceMotionSetting || motionQuery.matches;
    document.documentElement.classList.toggle("reduce", reduced);
    if (!playlist || playlist.length === 0) {
      show(controls, false);
      show(video, false);
      return;
    }
    const shown = !allFailed && !reduced;
    show(controls, shown);
    show(video, shown);
    setAttr(pauseButton, "aria-label", userPaused ? "Play background video" : "Pause background video");
    setAttr(pauseButton, "aria-pressed", String(userPaused));
    if (reduced || blocked() || userPaused || allFailed) video.pause();
    else if (currentSource === "") loadFilm();
    else if (video.paused && video.readyState >= HAVE_CURRENT_DATA) play();
  }

  function usable() {
    return !allFailed && currentSource !== "";
  }

  video.addEventListener("loadeddata", syncFilm);
  video.addEventListener("error", () => {
    if (usable() && video.error) failFilm();
  });
  video.addEventListener("ended", () => {
    if (usable() && video.ended) stepFilm(1);
  });
  previous.addEventListener("click", () => stepFilm(-1));
  next.addEventListener("click", () => stepFilm(1));
  pauseButton.addEventListener("click", () => {
    awaitingGesture = false;
    userPaused = !userPaused;
    syncFilm();
  });
  // After a refused autoplay, the user's first click or key press elsewhere starts the film.
  const resumeOnGesture = (event) => {
    if (!awaitingGesture || !event.isTrusted) return;
    if (event.target instanceof Node && pauseButton.contains(event.target)) return;
    userPaused = false;
    awaitingGesture = false;
    syncFilm();
  };
  document.addEventListener("click", resumeOnGesture, true);
  document.addEventListener("keydown", resumeOnGesture, true);
  document.addEventListener("visibilitychange", syncFilm);
  motionQuery.addEventListener("change", syncFilm);

  return function updateFilm() {
    const wanted = document.body.classList.contains("signed-in") ? lists.home : lists.login;
    if (wanted !== playlist) {
      loadGeneration += 1;
      video.pause();
      if (currentSource !== "") releaseSource();
      playlist = wanted;
      filmIndex = 0;
      allFailed = false;
      failedEntries.clear();
      previous.disabled = playlist.length < 2;
      next.disabled = playlist.length < 2;
      if (playlist.length > 0) showFilmEntry();
      else {
        video.removeAttribute("poster");
        overview.style.removeProperty("--film-poster");
      }
    }
    syncFilm();
  };
}

let filmUpdate = null;

export function installFilm(lists) {
  filmUpdate = createFilm(lists);
}

// Chooses the playlist and applies every play or pause condition; the render pass, the dialogs and
// the overlays call it so that the film pauses under them.
export function updateFilm() {
  filmUpdate?.();
}
