// The page's only road to the native side: the shell's command bridge, decided once at start, and
// the shell's current window. It knows nothing of the page around it.
import { page } from "./state.js";

export const PREVIEW_REFUSAL = "Open the desktop launcher to use this feature.";

let shell = null;

// Decided once at start; a bridge injected later is ignored.
export function detectBridge() {
  const candidate = window.__QUORVANTA_SHELL__;
  page.bridgePresent = typeof candidate?.invoke === "function";
  shell = page.bridgePresent ? candidate : null;
  return page.bridgePresent;
}

// The string form of a rejection or a thrown value.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function invokeCommand(command, args = {}) {
  if (!shell) return Promise.reject(PREVIEW_REFUSAL);
  try {
    return shell.invoke(command, args);
  } catch (error) {
    return Promise.reject(errorText(error));
  }
}

export function currentWindow() {
  return shell?.window;
}
