// Element look-ups and text writes; every outside text is set as text, never as markup.
import { keepFocusPlace } from "./keyboard-focus.js";

export function byId(id) {
  return document.getElementById(id);
}

export function setText(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

// The writes below change the element only where the value differs: the render pass runs on every
// poll, and an unchanged page must not be restyled (or seen changed by an observer) each time.
export function setHidden(element, hidden) {
  if (element.hidden !== hidden) element.hidden = hidden;
}

// A control disabled while focused keeps its place for the next Tab.
export function setDisabled(element, disabled) {
  if (element.disabled === disabled) return;
  if (disabled) keepFocusPlace(element);
  element.disabled = disabled;
}

export function setAttr(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

const SVG = "http://www.w3.org/2000/svg";

export function svgShape(tag, attributes) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}
