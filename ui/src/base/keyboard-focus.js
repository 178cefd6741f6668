// Keyboard focus stays in the page. Tab on the last control goes to the first and Shift+Tab on the
// first to the last, within the topmost open modal dialog when there is one: the web view would
// otherwise hand focus to its window for one press (and the window's focus events would fire).
// A control disabled while it has focus loses it to the body; its place is kept as an anchor, so
// that the next Tab continues from there instead of being lost.

const CANDIDATES =
  "a[href], button, input, select, textarea, summary, audio[controls], video[controls], [tabindex], [contenteditable]";

let anchor = null;

// Called just before `element` is disabled.
export function keepFocusPlace(element) {
  if (element === document.activeElement) anchor = element;
}

function shown(element) {
  if (typeof element.checkVisibility === "function")
    return element.checkVisibility({ visibilityProperty: true, checkVisibilityCSS: true });
  return element.getClientRects().length > 0;
}

function tabbable(element) {
  return element.tabIndex >= 0 && !element.matches(":disabled") && !element.closest("[inert]") && shown(element);
}

// The topmost open modal dialog (the one holding focus or the anchor, else the last in document
// order, as the page opens its later dialogs over the earlier ones), or the document.
function focusScope(current) {
  const modal = [...document.querySelectorAll("dialog:modal")];
  const holding = modal.find((dialog) => dialog.contains(current) || (anchor !== null && dialog.contains(anchor)));
  return holding ?? modal.at(-1) ?? document.body;
}

function controlsIn(scope) {
  return [...scope.querySelectorAll(CANDIDATES)].filter(tabbable);
}

// The control after (or before) the anchor's place, wrapping at the scope's ends.
function besideAnchor(controls, backward) {
  if (anchor === null || !anchor.isConnected) return null;
  const follows = (control) => anchor.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING;
  if (backward) return controls.findLast((control) => control !== anchor && !follows(control)) ?? controls.at(-1);
  return controls.find((control) => control !== anchor && follows(control)) ?? controls[0];
}

// Where this Tab press must go when the engine would leave the page, or null to let the engine move.
function wrapTarget(backward) {
  const current = document.activeElement;
  const scope = focusScope(current);
  const controls = controlsIn(scope);
  if (controls.length === 0) return null;
  const nothingFocused = current === null || current === document.body || current === scope;
  if (nothingFocused) return besideAnchor(controls, backward) ?? (backward ? controls.at(-1) : controls[0]);
  if (!backward && current === controls.at(-1)) return controls[0];
  if (backward && current === controls[0]) return controls.at(-1);
  return null;
}

// WebKitGTK names Shift+Tab (GDK's ISO_Left_Tab) "Unidentified"; its key code is still Tab's.
function isTab(event) {
  return event.key === "Tab" || event.keyCode === 9;
}

function onKeyDown(event) {
  if (!isTab(event) || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  const target = wrapTarget(event.shiftKey);
  anchor = null;
  if (target === null) return;
  event.preventDefault();
  target.focus();
}

export function installKeyboardFocus() {
  document.addEventListener("keydown", onKeyDown);
  // Focus placed anywhere, or a press that may place it, replaces the kept place.
  document.addEventListener("focusin", () => {
    anchor = null;
  });
  document.addEventListener("pointerdown", () => {
    anchor = null;
  });
}
