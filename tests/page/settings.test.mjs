// The game settings editor's rules against the schema the build generates: control kinds, pending
// changes, slider texts, the listbox's placement and type-ahead, and the key-binding rules.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { pathToFileURL } from "node:url";
import { assignBindingIn, bindableKeys } from "../../ui/src/features/bindings-rules.js";
import {
  confirmedSaved,
  controlKind,
  defaultSettingsFrom,
  filledShare,
  listboxTop,
  pendingChangesOf,
  selectedIndexOf,
  sliderText,
  typeaheadIndex,
} from "../../ui/src/features/settings-rules.js";

const schemaPath = process.env.QV_SETTINGS_SCHEMA;
if (!schemaPath) throw new Error("QV_SETTINGS_SCHEMA must name the generated schema module");
const { settingsSchema } = await import(pathToFileURL(schemaPath).href);
const fields = Object.values(settingsSchema.groups).flat();
const field = (id) => fields.find((f) => f.id === id);
const defaults = defaultSettingsFrom(settingsSchema);
const assign = (bindings, id, key) => assignBindingIn(settingsSchema.bindings, bindings, id, key);
const label = (id) => settingsSchema.bindings.find((b) => b.id === id).label;

describe("controlKind", () => {
  test("three fields with options are switches, other option fields lists, the microphone text", () => {
    const kinds = Object.fromEntries(fields.map((f) => [f.id, controlKind(f)]));
    assert.deepEqual(kinds, {
      fullscreen: "list",
      resolution: "list",
      upscaling: "list",
      frame_generation: "list",
      graphics_detail: "list",
      render_distance_m: "list",
      vsync: "switch",
      volume: "slider",
      voice_enabled: "switch",
      voice_volume: "slider",
      microphone: "text",
      ui_scale: "slider",
      text_scale: "slider",
      night_brightness: "slider",
      reduced_motion: "switch",
      compass_markers: "list",
      sensitivity: "slider",
    });
  });
});

describe("defaultSettingsFrom", () => {
  test("every field's default, then every binding's default key under bindings", () => {
    assert.equal(Object.keys(defaults).length, 18);
    assert.equal(Object.keys(defaults).at(-1), "bindings");
    assert.equal(defaults.render_distance_m, 2000);
    assert.equal(defaults.microphone, "");
    assert.equal(Object.keys(defaults.bindings).length, 48);
    assert.equal(defaults.bindings.FlightPitchUp, "Up");
  });
});

describe("pendingChangesOf", () => {
  const saved = { volume: 0.8, resolution: "desktop", bindings: { Forward: "W", Jump: "Space" } };
  const cases = [
    ["nothing differs", { ...saved, bindings: { Forward: "W", Jump: "Space" } }, {}],
    ["a changed value", { ...saved, volume: 0.5 }, { volume: 0.5 }],
    ["a value of another JSON type", { ...saved, resolution: 1 }, { resolution: 1 }],
    ["a member missing from saved", { ...saved, extra: null }, { extra: null }],
    [
      "bindings compare as one member",
      { ...saved, bindings: { Forward: "Q", Jump: "Space" } },
      { bindings: { Forward: "Q", Jump: "Space" } },
    ],
  ];
  for (const [name, working, expected] of cases) {
    test(name, () => assert.deepEqual(pendingChangesOf(working, saved), expected));
  }

  test("saved takes the sent keys from the result and keeps the others", () => {
    const result = { volume: 0.5, resolution: "r1280x720", bindings: {} };
    assert.deepEqual(confirmedSaved(saved, ["volume"], result), { ...saved, volume: 0.5 });
  });
});

describe("slider texts", () => {
  const cases = [
    ["volume", 0.8, "80%", "80%"],
    ["volume", 0, "0%", "0%"],
    ["ui_scale", 0.75, "75%", "0%"],
    ["ui_scale", 1.5, "150%", "100%"],
    ["night_brightness", 1.25, "125%", "50%"],
    ["sensitivity", 1, "1.0", `${(100 * 0.8) / 2.8}%`],
    ["sensitivity", 0.2, "0.2", "0%"],
  ];
  for (const [id, value, output, filled] of cases) {
    test(`${id} at ${value}`, () => {
      assert.equal(sliderText(field(id), value), output);
      assert.equal(filledShare(field(id), value), filled);
    });
  }
});

describe("list choice", () => {
  test("the selected option is the first strictly equal value, else the first", () => {
    const options = field("render_distance_m").options;
    assert.equal(selectedIndexOf(options, 2000), 4);
    assert.equal(selectedIndexOf(options, "2000"), 0);
    assert.equal(selectedIndexOf(field("fullscreen").options, true), 1);
    assert.equal(selectedIndexOf(field("fullscreen").options, 1), 0);
  });

  const typeahead = [
    ["render_distance_m", "m", -1],
    ["render_distance_m", "1", 0],
    ["resolution", "r", -1],
    ["resolution", "1", 1],
    ["resolution", "a", 0],
    ["upscaling", "N", 2],
  ];
  for (const [id, key, index] of typeahead) {
    test(`typing ${key} in ${id}`, () => assert.equal(typeaheadIndex(field(id).options, key), index));
  }

  test("S in a key list finds S, not Space or Shift", () => {
    assert.equal(bindableKeys[typeaheadIndex(bindableKeys.map((k) => [k, k]), "s")], "S");
  });
});

describe("listboxTop", () => {
  const cases = [
    ["below the trigger when it fits", { top: 100, bottom: 130 }, 146, 820, 133],
    ["exactly to the bottom margin", { top: 633, bottom: 663 }, 146, 820, 666],
    ["above the trigger near the bottom", { top: 700, bottom: 730 }, 146, 820, 551],
    ["never above the top margin", { top: 100, bottom: 130 }, 146, 200, 8],
  ];
  for (const [name, trigger, height, windowHeight, top] of cases) {
    test(name, () => assert.equal(listboxTop(trigger, height, windowHeight), top));
  }
});

describe("assignBinding", () => {
  const bindings = defaults.bindings;
  const reserved = (key, id) => ({ refusal: `${key} is reserved for ${label(id)} while piloting.` });
  const cases = [
    ["a key of the same context swaps", "Forward", "Q", { Forward: "Q", Variant: "W" }],
    ["a Pilot key swaps within Pilot", "FlightPitchDown", "Up", { FlightPitchDown: "Up", FlightPitchUp: "Down" }],
    ["an unshared On Foot action may share a Pilot key", "Pickup", "W", { Pickup: "W", Forward: "E" }],
    ["a swapped partner's new key is not checked", "Forward", "I", { Forward: "I", Inventory: "W" }],
    ["the key held already changes nothing", "Jump", "Space", {}],
  ];
  for (const [name, id, key, changed] of cases) {
    test(name, () => {
      const before = structuredClone(bindings);
      const outcome = assign(bindings, id, key);
      assert.deepEqual(outcome, { bindings: { ...bindings, ...changed } });
      assert.deepEqual(Object.keys(outcome.bindings), Object.keys(bindings));
      assert.deepEqual(bindings, before, "the given object is kept");
    });
  }

  const refusals = [
    ["a shared key for a Pilot action", "FlightBrake", "I", reserved("I", "Inventory")],
    ["a Pilot key for a shared action", "Inventory", "W", reserved("W", "FlightForward")],
    ["a hotbar key for a Pilot action", "FlightBrake", "1", reserved("1", "Hotbar1")],
    ["the reserved check comes before the swap", "Chat", "Space", reserved("Space", "FlightUp")],
    ["a key outside the list", "Forward", "w", { refusal: "Choose a supported key." }],
    ["an unknown binding", "Fly", "W", { refusal: "Choose a supported key." }],
  ];
  for (const [name, id, key, outcome] of refusals) {
    test(name, () => assert.deepEqual(assign(bindings, id, key), outcome));
  }

  test("with a key twice in a context only the first holder in schema order swaps", () => {
    const twice = { ...bindings, Sprint: "W" };
    assert.deepEqual(assign(twice, "Jump", "W"), { bindings: { ...twice, Jump: "W", Forward: "Space" } });
  });

  test("the defaults obey the rules: each key once per context, no Pilot key on a shared action", () => {
    const byContext = { "On Foot": new Set(), Pilot: new Set() };
    for (const b of settingsSchema.bindings) {
      assert.ok(!byContext[b.context].has(b.default), `${b.id} repeats ${b.default}`);
      byContext[b.context].add(b.default);
      assert.ok(bindableKeys.includes(b.default));
    }
    const shared = settingsSchema.bindings.filter((b) => b.shared).map((b) => b.default);
    for (const key of byContext.Pilot) assert.ok(!shared.includes(key), key);
    assert.deepEqual([byContext["On Foot"].size, byContext.Pilot.size, shared.length], [35, 13, 15]);
  });
});
