// Keeps the page's news lists current: one feed fetch at a time, at start, every five minutes
// while the page is visible and no game runs, and when the network comes back.
import { launchState } from "../base/state.js";
import { rerender } from "../shared/polling.js";
import { fetchNews, takeNewsLists } from "./news.js";

export const NEWS_TICK_MS = 300000;

let newsInFlight = false;

export async function refreshNews() {
  if (newsInFlight) return;
  newsInFlight = true;
  let fresh;
  try {
    fresh = await fetchNews();
  } catch {
    newsInFlight = false;
    return;
  }
  takeNewsLists(fresh);
  newsInFlight = false;
  rerender();
}

export function newsTick() {
  if (document.visibilityState === "visible" && !launchState.running) refreshNews();
}
