// The key-binding rules the page applies when a key is chosen: a key of an action that also works
// while piloting is not given to a Pilot action (nor the other way round), and a key already used in
// the same control context is swapped with its holder.

export const bindableKeys = [
  ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ",
  ..."0123456789",
  "Space",
  "Tab",
  "Enter",
  "Shift",
  "Control",
  "Alt",
  "Up",
  "Down",
  "Left",
  "Right",
];

const PILOT = "Pilot";
export const UNSUPPORTED_KEY = "Choose a supported key.";

function reserves(chosen, other) {
  return (chosen.context === PILOT && other.shared) || (other.context === PILOT && chosen.shared);
}

// Gives binding `id` the key `key` in a copy of `bindings` (same members, same order). Answers
// { bindings } with the new object, or { refusal } with the message; the given object is kept as is.
export function assignBindingIn(schemaBindings, bindings, id, key) {
  const chosen = schemaBindings.find((binding) => binding.id === id);
  if (!chosen || !bindableKeys.includes(key)) return { refusal: UNSUPPORTED_KEY };
  const others = schemaBindings.filter((binding) => binding.id !== id);
  const reserver = others.find((binding) => bindings[binding.id] === key && reserves(chosen, binding));
  if (reserver) return { refusal: `${key} is reserved for ${reserver.label} while piloting.` };
  const next = { ...bindings };
  const partner = others.find((binding) => binding.context === chosen.context && bindings[binding.id] === key);
  if (partner) next[partner.id] = bindings[id];
  next[id] = key;
  return { bindings: next };
}
