// Media files for the page's feed in browser tests: small PNG pictures and a short WebM clip that
// Chromium itself records from a canvas, so the film and the notes video play real footage.
import { encodePng } from "../../../ui/tools/png.mjs";

export function png(width = 64, height = 36, [r, g, b] = [40, 120, 160]) {
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < rgba.length; i += 4) rgba.set([r, g, b, 255], i);
  return encodePng(width, height, rgba);
}

let clip = null;

// About 0.6 s of VP8 video, recorded once per test file in a plain page of its own.
export async function webmClip(browser) {
  if (clip) return clip;
  const context = await browser.newContext();
  const page = await context.newPage();
  const base64 = await page.evaluate(async () => {
    const canvas = Object.assign(document.createElement("canvas"), { width: 64, height: 36 });
    const paint = canvas.getContext("2d");
    const recorder = new MediaRecorder(canvas.captureStream(15), { mimeType: "video/webm;codecs=vp8" });
    const chunks = [];
    recorder.ondataavailable = (event) => chunks.push(event.data);
    const stopped = new Promise((resolve) => (recorder.onstop = resolve));
    recorder.start();
    for (let frame = 0; frame < 12; frame++) {
      paint.fillStyle = `hsl(${frame * 30} 60% 40%)`;
      paint.fillRect(0, 0, 64, 36);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    recorder.stop();
    await stopped;
    const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
    let text = "";
    for (const byte of bytes) text += String.fromCharCode(byte);
    return btoa(text);
  });
  await context.close();
  clip = Buffer.from(base64, "base64");
  return clip;
}
