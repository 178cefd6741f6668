// When the page may ask for a launcher update, and the texts of the launcher-update state.
import { formatBytes } from "../base/format.js";

export const ANSWERED_WAIT_MS = 60000;
export const REFUSED_WAIT_MS = 10000;

// options: { manual, resumed, reconnected }; times: { lastLauncherCheck, nextLauncherCheck }.
export function launcherCheckAllowed(options, now, times, blocked) {
  if (blocked) return false;
  if (options.manual || options.reconnected) return true;
  const threshold = options.resumed ? times.lastLauncherCheck + REFUSED_WAIT_MS : times.nextLauncherCheck;
  return now >= threshold;
}

// The answer of check_launcher_update: null, a record, or a bare version text.
export function knownUpdateFrom(answer) {
  if (typeof answer === "string") return { version: answer };
  if (answer && typeof answer === "object" && typeof answer.version === "string") {
    return { version: answer.version, bytes: answer.bytes };
  }
  return null;
}

function sizeOf(update) {
  return typeof update?.bytes === "number" && update.bytes > 0 ? update.bytes : 0;
}

export function launcherStatusText(state, checkRunning) {
  const update = state.launcherUpdate;
  if (update) {
    const bytes = sizeOf(update);
    return `Launcher ${update.version} available` + (bytes ? ` · ${formatBytes(bytes)} download` : "");
  }
  return checkRunning ? "Checking for launcher updates…" : "";
}

// The dock texts that replace the notice texts; null fields leave those texts alone.
export function launcherDockTexts(state, snapshot, checkRunning) {
  const update = state.launcherUpdate;
  const idle = !snapshot?.busy && !snapshot?.running;
  if (state.launcherUpdating) {
    return {
      status: "Preparing launcher update…",
      title: "Preparing launcher update…",
      detail: update ? `Launcher ${update.version}` : "Checking the latest launcher version",
    };
  }
  if (idle && state.launcherUpdateError) {
    return {
      status: `Update failed: ${state.launcherUpdateError} Retry using Update launcher.`,
      title: "Launcher update failed",
      detail: "Retry the update when you're ready.",
    };
  }
  const status = launcherStatusText(state, checkRunning);
  if (idle && update) {
    const bytes = sizeOf(update);
    return {
      status,
      title: `Launcher ${update.version} available`,
      detail: bytes ? `${formatBytes(bytes)} download · Ready to install` : "Ready to install",
    };
  }
  return { status, title: null, detail: null };
}

const LAUNCHER_PHASES = {
  download: "Downloading launcher",
  verify: "Verifying launcher",
  activate: "Installing launcher",
};

export function launcherPhaseLabel(phase) {
  return Object.hasOwn(LAUNCHER_PHASES, phase) ? LAUNCHER_PHASES[phase] : "Preparing launcher update";
}
