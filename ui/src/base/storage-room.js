// How much the page's local storage holds, counted as the system web view counts it: WebKit keeps
// 5 MiB per origin for keys and values together, and each key and each value costs one byte per
// UTF-16 code unit, or two when that string holds any character above U+00FF.

export const STORAGE_QUOTA = 5 * 1024 * 1024;

// Room kept for the page's on/off switches ("on" or "off" under their keys), with some to spare.
export const SWITCHES_ROOM = 1024;

const WIDE_CHARACTER = /[^\u0000-\u00ff]/;

export function isWide(text) {
  return WIDE_CHARACTER.test(text);
}

export function textBytes(length, wide) {
  return wide ? length * 2 : length;
}
