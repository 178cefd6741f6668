// Element look-ups and text writes; every outside text is set as text, never as markup.
export function byId(id) {
  return document.getElementById(id);
}

export function setText(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

const SVG = "http://www.w3.org/2000/svg";

export function svgShape(tag, attributes) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}
