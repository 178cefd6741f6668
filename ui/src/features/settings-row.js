// The row markup shared by the game settings fields and the key bindings: the label and the
// control's box; the control carries the id the label points to.
export function settingRow(id, labelText, control, output = null) {
  const controlId = `game-${id}`;
  const row = document.createElement("div");
  row.className = "game-setting-row";
  const label = document.createElement("label");
  label.id = `${controlId}-label`;
  label.htmlFor = controlId;
  label.textContent = labelText;
  const box = document.createElement("div");
  box.className = "game-setting-control";
  control.id = controlId;
  box.append(control);
  if (output) {
    output.htmlFor = controlId;
    box.append(output);
  }
  row.append(label, box);
  return row;
}
