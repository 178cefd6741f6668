// The key bindings of the Controls category: one list of keys per action, grouped by control
// context. A choice goes through `assignBinding`; the whole bindings object is then saved as one change.
import { bindableKeys } from "./bindings-rules.js";
import { trigger } from "./settings-listbox.js";
import { settingRow } from "./settings-row.js";
import { assignBinding, settingsSchema } from "./settings-schema.js";

const CONTEXTS = ["On Foot", "Pilot"];
const KEY_OPTIONS = bindableKeys.map((key) => [key, key]);

function heading(level, text, className) {
  const element = document.createElement(`h${level}`);
  if (className) element.className = className;
  element.textContent = text;
  return element;
}

// Appends the key-bindings section to `fieldset`. `editing` gives the working bindings and the
// editor's hooks: `change` commits a new bindings object, `refuse` shows a refusal in the status
// line, `rerender` rebuilds the current category.
export function renderBindings(fieldset, editing) {
  fieldset.append(heading(3, "Key Bindings", "game-bindings-heading"));
  for (const context of CONTEXTS) {
    fieldset.append(heading(4, context));
    for (const binding of settingsSchema.bindings.filter((b) => b.context === context)) {
      const button = trigger(KEY_OPTIONS, editing.bindings[binding.id], (key) => choose(editing, binding.id, key));
      button.setAttribute("aria-labelledby", `game-${binding.id}-label`);
      fieldset.append(settingRow(binding.id, binding.label, button));
    }
  }
}

function choose(editing, id, key) {
  const outcome = assignBinding(editing.bindings, id, key);
  if (outcome.refusal) editing.refuse(outcome.refusal);
  else editing.change(outcome.bindings);
  editing.rerender();
  document.getElementById(`game-${id}`)?.focus();
}
