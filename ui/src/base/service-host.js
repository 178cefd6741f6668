// The launcher service host the page reads its news feed and media from. The page build replaces
// QV_SERVICE_ORIGIN with the build's service origin, the host the window's content policy admits;
// the fallback only serves the page's sources run unbundled (logic tests).
/* global QV_SERVICE_ORIGIN */
export const SERVICE_ORIGIN = typeof QV_SERVICE_ORIGIN === "string" ? QV_SERVICE_ORIGIN : "https://launcher.quorvanta.net";
