// Test page behaviour: polls the launcher's snapshot and drives the window buttons.
const shell = window.__QUORVANTA_SHELL__;
const state = document.getElementById("state");
const out = document.getElementById("snapshot");
window.pollCount = 0;

async function poll() {
  if (typeof shell?.invoke !== "function") {
    state.textContent = "No shell bridge";
    return;
  }
  try {
    const snapshot = await shell.invoke("snapshot", {});
    window.pollCount += 1;
    state.textContent = "Snapshot answered";
    out.textContent = JSON.stringify(snapshot, null, 2);
  } catch (error) {
    state.textContent = "Snapshot refused: " + error;
  }
}

document.getElementById("minimize").addEventListener("click", () => shell.window.minimize());
document.getElementById("maximize").addEventListener("click", () => shell.window.toggleMaximize());
document.getElementById("close").addEventListener("click", () => shell.window.close());
poll();
setInterval(poll, 500);
