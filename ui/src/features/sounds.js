// Interface sounds: a quiet click when the mouse enters an enabled button or a button takes
// keyboard focus, a louder one when a button is clicked.
const SOUNDS_KEY = "quorvanta.launcher.uiSounds";
const CLICK_ASSET = "/assets/display_click-DhHY94WH.wav";
const TARGETS = "button:enabled,summary";

function soundsOff() {
  try {
    return window.localStorage.getItem(SOUNDS_KEY) === "off";
  } catch {
    return false;
  }
}

function player(url, volume) {
  const audio = new Audio(url);
  audio.volume = volume;
  return audio;
}

function playFromStart(audio) {
  if (document.visibilityState === "hidden") return;
  try {
    audio.currentTime = 0;
    Promise.resolve(audio.play()).catch(() => {});
  } catch {
    // No audio device or a refused start: stay silent; the next trigger tries again.
  }
}

function soundTarget(node) {
  return node instanceof Element ? node.closest(TARGETS) : null;
}

export function setupInterfaceSounds() {
  if (soundsOff()) return;
  const url = new URL(CLICK_ASSET, import.meta.url).href;
  const hoverSound = player(url, 0.1);
  const clickSound = player(url, 0.24);
  document.addEventListener("pointerover", (event) => {
    if (event.pointerType !== "mouse" || event.buttons !== 0) return;
    if (navigator.userActivation?.hasBeenActive !== true) return;
    const target = soundTarget(event.target);
    if (!target) return;
    // Moving between the inner parts of one button is no new entry.
    if (event.relatedTarget instanceof Node && target.contains(event.relatedTarget)) return;
    playFromStart(hoverSound);
  });
  document.addEventListener("focusin", (event) => {
    const target = event.target;
    if (target instanceof Element && target.matches(TARGETS) && target.matches(":focus-visible")) playFromStart(hoverSound);
  });
  document.addEventListener(
    "click",
    (event) => {
      const target = soundTarget(event.target);
      if (!event.isTrusted || !target) return;
      hoverSound.pause();
      playFromStart(clickSound);
    },
    true,
  );
}
