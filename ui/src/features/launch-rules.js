// The launch button's table of states, worked out from launchState at every render and click.
import { formatBytes, realmName } from "../base/format.js";

function state(action, label, disabled) {
  return { action, label, disabled };
}

export function launchAction(s) {
  if (s.running) return state("running", "Game running", true);
  if (s.launcherUpdating) return state("launcher-updating", "Updating launcher…", true);
  if (s.connecting) return state("connecting", "Connecting…", true);
  if (s.busy) return state("busy", "Working…", true);
  if (s.launcherUpdate || s.launcherUpdateError) {
    return state("launcher-update", s.launcherUpdateError ? "Retry launcher update" : "Update launcher", false);
  }
  if (!s.servicesReady) return state("unavailable", "Unavailable", true);
  if (!s.account) return state("signin", "Sign in to play", false);
  if (!s.latest) return state("check", "Check for updates", false);
  if (!s.installed) return state("install", "Install game", false);
  if (s.installed > s.latest) return state("incompatible", "Realm build mismatch", true);
  if (s.installed < s.latest) return state("update", "Update game", false);
  return state("play", "Play", !s.online);
}

// The two lines of the first-install confirmation: realm, build and size; then the game root.
export function installExplanation(realm, release, root) {
  let first = `${realmName(realm)} · Build ${release?.sequence}`;
  const bytes = release?.package_bytes;
  if (bytes !== undefined && bytes !== null && bytes !== 0) first += ` · ${formatBytes(bytes)}`;
  return `${first}\n${root ?? ""}`;
}
