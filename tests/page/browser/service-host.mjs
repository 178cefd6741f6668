// The launcher service host as the page sees it in browser tests: requests for the build's service
// origin are routed to a local HTTP server that answers from a table of replies, so nothing reaches
// the internet. Unrouted tests get an empty reply, which the page treats as no news.
import { createServer } from "node:http";

export const SERVICE_ORIGIN = process.env.QV_SERVICE_ORIGIN ?? "https://launcher.quorvanta.net";
export const NEWS_PATH = "/ryvo/website/launcher-news.json";
export const MEDIA_PATH = "/ryvo/website/assets/";

// The feed is read cross-origin, so the host allows any page origin, as the real one does.
const CORS = { "access-control-allow-origin": "*" };

// A reply: {status, body, type} served at once; {redirect: path}; or {hold: true}, never answered.
export function startServiceHost() {
  // requests: what reached the host; sent: the requests as the browser made them.
  const host = { routes: {}, requests: [], sent: [], url: "" };
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://x").pathname;
    host.requests.push({ path, headers: request.headers });
    const reply = host.routes[path];
    if (!reply) return response.writeHead(404, CORS).end();
    if (reply.hold) return;
    if (reply.redirect) return response.writeHead(302, { ...CORS, location: reply.redirect }).end();
    const body = typeof reply.body === "string" ? Buffer.from(reply.body) : reply.body ?? Buffer.alloc(0);
    response.writeHead(reply.status ?? 200, { ...CORS, "content-type": reply.type ?? "application/json" }).end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      host.url = `http://127.0.0.1:${server.address().port}`;
      host.close = () => {
        server.closeAllConnections();
        server.close();
      };
      resolve(host);
    });
  });
}

export function feedReply(document) {
  return { body: JSON.stringify(document) };
}

// Routes the page's requests for the service origin to the host, or answers them with 204.
export async function routeServiceHost(context, host) {
  await context.route(`${SERVICE_ORIGIN}/**`, async (route) => {
    if (!host) return route.fulfill({ status: 204, headers: CORS });
    const { pathname } = new URL(route.request().url());
    host.sent.push({ path: pathname, method: route.request().method(), headers: await route.request().allHeaders() });
    try {
      const response = await route.fetch({ url: `${host.url}${pathname}`, maxRedirects: 0, timeout: 0 });
      await route.fulfill({ response });
    } catch {
      await route.abort().catch(() => {});
    }
  });
}
