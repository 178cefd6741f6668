// The sign-in form (Remember me, show password, submit), the sign-out question and the visor
// that opens the view after a sign-in made in the form.
import { errorText, invokeCommand } from "../base/bridge.js";
import { byId, setAttr, setDisabled, setHidden, setText } from "../base/dom.js";
import { launchState, page } from "../base/state.js";
import { readToggle, storeToggle } from "../base/stored-toggle.js";
import { afterQuestion, askConfirm, showToast } from "../shared/page-helpers.js";
import { pollSnapshot } from "../shared/polling.js";
import { closeProfileMenu, setProfileTooltip, syncPortrait } from "./profile.js";
import { selectedRealm, toggleRealmPanel } from "./realm-panel.js";

const REMEMBER_KEY = "quorvanta.launcher.rememberNext";

async function submitSignIn(event) {
  event.preventDefault();
  if (page.signingIn || launchState.busy) return;
  page.signingIn = true;
  const submit = byId("login-submit");
  const notice = byId("login-notice");
  setDisabled(submit, true);
  setText(notice, "Signing in…");
  const passwordField = byId("password");
  const password = passwordField.value;
  passwordField.value = "";
  try {
    const reply = await invokeCommand("sign_in", {
      username: byId("username").value.trim(),
      password,
      remember: byId("remember").checked,
    });
    const warning = typeof reply === "string" ? reply : "";
    setText(notice, "");
    if (warning !== "") showToast(warning);
    await pollSnapshot();
    // The first-realm panel waits for a question opened meanwhile to be answered.
    if (launchState.account && launchState.installed === 0 && warning === "") afterQuestion(() => toggleRealmPanel(true, true));
  } catch (error) {
    setText(notice, errorText(error));
  } finally {
    page.signingIn = false;
    setDisabled(submit, launchState.busy);
  }
}

function togglePasswordShown() {
  const field = byId("password");
  const showing = field.type === "password";
  field.type = showing ? "text" : "password";
  byId("show-password").setAttribute("aria-label", showing ? "Hide password" : "Show password");
}

function confirmSignOut() {
  closeProfileMenu();
  const name = launchState.account?.username ?? "";
  askConfirm("Sign out?", `Sign out of ${name} on this computer?`, "Sign out", async () => {
    try {
      await invokeCommand("sign_out");
    } catch (error) {
      showToast(errorText(error));
      return;
    }
    closeProfileMenu();
    await pollSnapshot();
  });
}

// Runs before the first snapshot.
export function installSignIn() {
  const remember = byId("remember");
  remember.checked = readToggle(REMEMBER_KEY, remember.checked);
  remember.addEventListener("change", () => storeToggle(REMEMBER_KEY, remember.checked));
  byId("login-form").addEventListener("submit", submitSignIn);
  byId("show-password").addEventListener("click", togglePasswordShown);
  byId("signout").addEventListener("click", confirmSignOut);
}

function userName(s) {
  const name = s.account?.username;
  return typeof name === "string" ? name : "";
}

// Whether this snapshot completes a sign-in made in the form; asked before the launch state moves on.
export function completesSignIn(s) {
  return page.signingIn && launchState.account === null && Boolean(s.account);
}

// The form, the profile button and its labels for one render pass.
export function renderSignIn(s) {
  const signedIn = Boolean(s.account);
  const name = userName(s);
  setHidden(byId("login-form"), signedIn);
  setHidden(document.querySelector(".world"), !signedIn);
  setHidden(byId("profile"), !signedIn);
  setHidden(document.querySelector(".profile-chevron"), !signedIn);
  const button = byId("profile-button");
  setDisabled(button, !signedIn);
  setText(byId("pilot-name"), signedIn ? name : "Quorvanta");
  syncPortrait(signedIn ? name : undefined, selectedRealm(s), Boolean(s.running));
  setAttr(button, "aria-label", signedIn ? `Pilot profile: ${name}` : "Realm status");
  setProfileTooltip(signedIn ? name : "Realm status");
  setAttr(button, "aria-haspopup", signedIn ? "menu" : "false");
  if (!signedIn) {
    closeProfileMenu();
    toggleRealmPanel(false);
    const settings = byId("settings");
    if (settings.open) settings.close();
  }
  setDisabled(byId("login-submit"), Boolean(s.busy) || page.signingIn);
  setDisabled(byId("signout"), Boolean(s.running) || Boolean(s.busy));
}
