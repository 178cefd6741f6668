// On/off switches kept in the page's local storage (Remember me, reduced motion).

// The stored switch; fallback when absent or when storage cannot be read.
export function readToggle(key, fallback) {
  let value;
  try {
    value = window.localStorage.getItem(key);
  } catch {
    return fallback;
  }
  return value === null ? fallback : value === "on";
}

export function storeToggle(key, on) {
  try {
    window.localStorage.setItem(key, on ? "on" : "off");
  } catch {
    // Without usable storage the choice lasts only for this page.
  }
}
