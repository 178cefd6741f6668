// The one listbox that every list of the settings dialog opens: a combobox button per list, the
// shared option list placed beside it in window coordinates, pointer and keyboard choice.
import { byId } from "../base/dom.js";
import { listboxTop, selectedIndexOf, typeaheadIndex } from "./settings-rules.js";

const LISTBOX_ID = "game-setting-options";

let listbox = null;
// The open list: its trigger's record and the index of the active option; null while closed.
let open = null;

function optionElement(index) {
  return listbox.children[index] ?? null;
}

function makeActive(index) {
  const previous = optionElement(open.active);
  previous?.classList.remove("active-option");
  open.active = index;
  const option = optionElement(index);
  if (!option) return;
  option.classList.add("active-option");
  open.record.button.setAttribute("aria-activedescendant", option.id);
  // The least scroll that shows the option whole.
  const top = option.offsetTop;
  const bottom = top + option.offsetHeight;
  if (top < listbox.scrollTop) listbox.scrollTop = top;
  else if (bottom > listbox.scrollTop + listbox.clientHeight) listbox.scrollTop = bottom - listbox.clientHeight;
}

export function closeList() {
  if (!open) return;
  const { button } = open.record;
  button.setAttribute("aria-expanded", "false");
  button.removeAttribute("aria-activedescendant");
  listbox.hidden = true;
  open = null;
}

function choose(record, index) {
  closeList();
  record.selected = index;
  record.label.textContent = String(record.options[index][1]);
  record.onChange(record.options[index][0]);
}

function openList(record) {
  closeList();
  const options = record.options.map(([, label], index) => {
    const option = document.createElement("div");
    option.id = `${LISTBOX_ID}-${index}`;
    option.setAttribute("role", "option");
    option.setAttribute("aria-selected", String(index === record.selected));
    option.textContent = String(label);
    option.addEventListener("click", () => choose(record, index));
    option.addEventListener("pointerenter", () => {
      if (open?.record === record) makeActive(index);
    });
    return option;
  });
  listbox.replaceChildren(...options);
  const labelledBy = record.button.getAttribute("aria-labelledby");
  if (labelledBy) listbox.setAttribute("aria-labelledby", labelledBy);
  else listbox.removeAttribute("aria-labelledby");
  const box = record.button.getBoundingClientRect();
  listbox.style.left = `${box.left}px`;
  listbox.style.width = `${box.width}px`;
  listbox.style.top = `${box.bottom + 3}px`;
  listbox.hidden = false;
  const height = listbox.getBoundingClientRect().height;
  listbox.style.top = `${listboxTop(box, height, window.innerHeight)}px`;
  listbox.scrollTop = 0;
  open = { record, active: -1 };
  makeActive(record.selected);
  record.button.setAttribute("aria-expanded", "true");
}

const MOVES = {
  ArrowDown: (active, last) => Math.min(active + 1, last),
  ArrowUp: (active) => Math.max(active - 1, 0),
  Home: () => 0,
  End: (active, last) => last,
};

function onKey(record, event) {
  const isOpen = open?.record === record;
  if (!isOpen) {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      openList(record);
    }
    return;
  }
  const last = record.options.length - 1;
  if (event.key in MOVES) {
    event.preventDefault();
    makeActive(MOVES[event.key](open.active, last));
  } else if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    // The space bar would otherwise click the button on its release and open the list again.
    if (event.key === " ") record.swallowSpaceUp = true;
    choose(record, open.active);
  } else if (event.key === "Escape") {
    // The list closes and the modal dialog stays open.
    event.preventDefault();
    event.stopPropagation();
    closeList();
  } else if (event.key.length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey) {
    const index = typeaheadIndex(record.options, event.key);
    if (index >= 0) makeActive(index);
  }
}

// A combobox button over (value, label) pairs showing `value`; `onChange` receives a chosen value.
export function trigger(options, value, onChange) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "game-setting-trigger";
  button.setAttribute("role", "combobox");
  button.setAttribute("aria-expanded", "false");
  button.setAttribute("aria-controls", LISTBOX_ID);
  const label = document.createElement("span");
  button.append(label);
  const record = { button, label, options, onChange, selected: selectedIndexOf(options, value), swallowSpaceUp: false };
  label.textContent = options.length ? String(options[record.selected][1]) : "";
  button.addEventListener("click", () => (open?.record === record ? closeList() : openList(record)));
  button.addEventListener("blur", () => {
    if (open?.record === record) closeList();
  });
  button.addEventListener("keydown", (event) => onKey(record, event));
  button.addEventListener("keyup", (event) => {
    if (event.key !== " " || !record.swallowSpaceUp) return;
    record.swallowSpaceUp = false;
    event.preventDefault();
  });
  return button;
}

// Creates the listbox as the last child of the settings dialog and closes it whenever the list's
// place may have moved: the dialog closing, the game settings pane scrolling, the window resizing.
export function installListbox() {
  const dialog = byId("settings");
  listbox = document.createElement("div");
  listbox.id = LISTBOX_ID;
  listbox.setAttribute("role", "listbox");
  listbox.hidden = true;
  // Keeps the focus on the trigger, so a click on an option does not blur it first.
  listbox.addEventListener("mousedown", (event) => event.preventDefault());
  dialog.append(listbox);
  dialog.addEventListener("close", closeList);
  byId("game-settings").addEventListener("scroll", closeList);
  window.addEventListener("resize", closeList);
}

export const settingsListbox = { trigger, close: closeList };
