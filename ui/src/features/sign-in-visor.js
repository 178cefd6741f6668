// The one-second visor that opens the view after a sign-in: two plates part from the centre line.
import { byId } from "../base/dom.js";
import { launchState } from "../base/state.js";

const DURATION_MS = 1000;

// Smoothstep of d between a and b, clamped to 0..1.
export function smoothstep(a, b, d) {
  const c = Math.min(1, Math.max(0, (d - a) / (b - a)));
  return c * c * (3 - 2 * c);
}

// The two plates in view-box units (1000 × 500) at opening m, 0 closed to 1 gone.
export function visorPath(m) {
  const f = 273 * m;
  const w = 417 * m;
  const upper = `M-2 -2H1002V${250 - f}Q500 ${250 - w} -2 ${250 - f}Z`;
  const lower = `M-2 502H1002V${250 + f}Q500 ${250 + w} -2 ${250 + f}Z`;
  return `${upper}${lower}`;
}

// The looks of the visor d milliseconds after its start.
export function visorFrame(d) {
  return {
    path: visorPath(smoothstep(410, 1000, d)),
    stroke: smoothstep(390, 410, d),
    mark: 1 - smoothstep(260, 390, d),
    power: smoothstep(265, 410, d),
    line: 1 - smoothstep(410, 445, d),
  };
}

function mustStop(d) {
  return (
    d >= DURATION_MS ||
    document.documentElement.classList.contains("reduce") ||
    document.visibilityState === "hidden" ||
    launchState.account === null ||
    !byId("activity").hidden ||
    document.querySelector("dialog[open]") !== null
  );
}

export function playSignInVisor() {
  const visor = byId("sign-in-visor");
  const path = visor.querySelector("path");
  const mark = visor.querySelector(".visor-mark");
  const t0 = performance.now();
  const step = (t) => {
    const d = t - t0;
    if (mustStop(d)) {
      visor.hidden = true;
      return;
    }
    const frame = visorFrame(d);
    path.setAttribute("d", frame.path);
    path.style.strokeOpacity = String(frame.stroke);
    mark.style.opacity = String(frame.mark);
    visor.style.setProperty("--power", String(frame.power));
    visor.style.setProperty("--line", String(frame.line));
    visor.hidden = false;
    requestAnimationFrame(step);
  };
  step(t0);
}
