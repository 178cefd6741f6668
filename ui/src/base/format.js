// Size, progress, rate and time-left texts of the dock and the activity overlay.

const KB = 1024;
const MB = 1048576;
const GB = 1073741824;

function oneDecimal(value) {
  // Nearest tenth, ties to the larger tenth.
  return (Math.floor(value * 10 + 0.5) / 10).toFixed(1);
}

export function formatBytes(v) {
  if (typeof v !== "number" || !Number.isFinite(v) || v < 0) return "—";
  if (v < KB) return `${Math.floor(v)} B`;
  if (v < MB) return `${oneDecimal(v / KB)} KB`;
  if (v < GB) return `${oneDecimal(v / MB)} MB`;
  return `${oneDecimal(v / GB)} GB`;
}

function count(value) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function formatDuration(seconds) {
  if (seconds >= 3600) return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
  if (seconds >= 60) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  return `${seconds}s`;
}

const PHASE_TEXTS = {
  verify: ["Verifying files", "Checking downloaded files"],
  activate: ["Finishing up", "Finalizing your installation"],
  ready: ["Ready to play", "Your installation is ready"],
};

export function describeProgress(progress) {
  const total = count(progress?.total);
  const rate = count(progress?.bytesPerSecond);
  let done = count(progress?.done);
  if (total > 0) done = Math.min(done, total);
  const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total + 0.5)) : null;
  const secondsLeft = rate > 0 && total > done ? Math.ceil((total - done) / rate) : 0;
  const phase = progress?.phase;
  let label = "Preparing";
  let detail = "Preparing your download";
  let eta = "";
  if (phase === "download") {
    label = "Downloading";
    detail =
      total > 0
        ? `${formatBytes(done)} / ${formatBytes(total)} · ${formatBytes(total - done)} left`
        : `${formatBytes(done)} downloaded`;
    if (rate > 0) eta = `${formatBytes(rate)}/s` + (secondsLeft > 0 ? ` · ${formatDuration(secondsLeft)} left` : "");
  } else if (phase === "extract") {
    label = "Installing";
    detail = `${Math.floor(done)} of ${Math.floor(total)} files`;
  } else if (Object.hasOwn(PHASE_TEXTS, phase)) {
    [label, detail] = PHASE_TEXTS[phase];
  }
  return { percent, label, detail, eta };
}

export function realmId(snapshot) {
  return snapshot?.selectedRealm ?? "tessivar";
}

export function realmName(id) {
  return id === "ptr" ? "PTR" : "Tessivar";
}
