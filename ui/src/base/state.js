// Page-wide state that several controllers read and write. All page code runs on one event loop,
// so plain objects suffice.

export function initialLaunchState() {
  return {
    account: null,
    installed: 0,
    latest: 0,
    online: false,
    busy: false,
    running: false,
    connecting: false,
    servicesReady: false,
    launcherUpdate: null,
    launcherUpdating: false,
    launcherUpdateError: null,
  };
}

// What the last render derived from the snapshot, plus the launcher-update fields.
export const launchState = initialLaunchState();

export const page = {
  bridgePresent: false,
  lastSnapshot: null,
  // A play or install request sent from the launch button and not yet answered.
  launchPending: false,
  // The realm of a requested switch whose request is not yet answered.
  pendingRealm: null,
  // A sign-in request is in flight.
  signingIn: false,
  launcherCheckRunning: false,
  refreshRunning: false,
  lastRefreshError: null,
};
