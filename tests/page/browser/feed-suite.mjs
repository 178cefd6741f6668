// One test file's stand-in service host with a recorded test clip, and `withPage` routing the
// page's service requests to that host.
import { after, before } from "node:test";
import { webmClip } from "./media.mjs";
import { startServiceHost } from "./service-host.mjs";
import * as ui from "./support.mjs";

export function feedSuite(defaults = {}) {
  const withSuitePage = ui.pageSuite();
  const suite = { host: null, clip: null };
  let recorder = null;
  before(async () => {
    suite.host = await startServiceHost();
    // A browser of its own records the clip, outside any page under test.
    recorder = await ui.launchBrowser();
    suite.clip = await webmClip(recorder);
  });
  after(async () => {
    suite.host?.close();
    await recorder?.close();
  });
  suite.withPage = (options, body) => withSuitePage({ service: suite.host, ...defaults, ...options }, body);
  suite.withSuitePage = withSuitePage;
  return suite;
}
