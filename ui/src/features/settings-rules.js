// The game settings editor's pure rules: control kinds, defaults, pending changes, the texts of
// sliders and the placement and type-ahead of the shared listbox. No document access here.

// The category tabs in the order they are shown, which differs from the schema's group order.
export const settingsCategories = [
  ["Graphics", "Graphics"],
  ["Interface", "Interface"],
  ["Controls", "Controls"],
  ["Audio", "Audio & Voice"],
];

// These three fields show as switches although their records carry options.
const SWITCH_FIELDS = new Set(["vsync", "reduced_motion", "voice_enabled"]);

export function controlKind(field) {
  if (SWITCH_FIELDS.has(field.id)) return "switch";
  if (Array.isArray(field.options)) return "list";
  if ("placeholder" in field) return "text";
  return "slider";
}

// Every field's default, then "bindings" with every binding's default key.
export function defaultSettingsFrom(schema) {
  const settings = {};
  for (const fields of Object.values(schema.groups)) {
    for (const field of fields) settings[field.id] = field.default;
  }
  settings.bindings = {};
  for (const binding of schema.bindings) settings.bindings[binding.id] = binding.default;
  return settings;
}

const serialized = (value) => (value === undefined ? undefined : JSON.stringify(value));

// Each member of `working` whose JSON differs from the same member of `saved`, with its working value.
export function pendingChangesOf(working, saved) {
  const changes = {};
  for (const [key, value] of Object.entries(working)) {
    if (!(key in saved) || serialized(value) !== serialized(saved[key])) changes[key] = value;
  }
  return changes;
}

// `saved` after a save: every key that was sent takes its value from the result, others stay.
export function confirmedSaved(saved, sentKeys, result) {
  const next = { ...saved };
  for (const key of sentKeys) next[key] = result?.[key];
  return next;
}

export function sliderText(field, value) {
  return field.percent ? `${Math.round(value * 100)}%` : Number(value).toFixed(1);
}

// The filled share of a slider's track, unrounded.
export function filledShare(field, value) {
  return `${(100 * (value - field.min)) / (field.max - field.min)}%`;
}

// The index of the first option whose value equals the given one in type and value, else 0.
export function selectedIndexOf(options, value) {
  const index = options.findIndex(([optionValue]) => optionValue === value);
  return index < 0 ? 0 : index;
}

// The first option whose label starts with the typed character, ignoring case, or -1.
export function typeaheadIndex(options, character) {
  const wanted = character.toLowerCase();
  return options.findIndex(([, label]) => String(label).toLowerCase().startsWith(wanted));
}

const WINDOW_MARGIN = 8;
const TRIGGER_GAP = 3;

// The listbox's top edge: below the trigger, or above it when it would reach past the window's
// bottom margin, but never above the window's top margin.
export function listboxTop(trigger, listHeight, windowHeight) {
  const below = trigger.bottom + TRIGGER_GAP;
  if (below + listHeight <= windowHeight - WINDOW_MARGIN) return below;
  return Math.max(trigger.top - listHeight - TRIGGER_GAP, WINDOW_MARGIN);
}
