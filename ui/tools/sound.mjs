// The interface click: a short synthesized tick, 16-bit mono PCM at 48 kHz, 12,154 samples.
const RATE = 48000;
const SAMPLES = 12154;

export function clickSamples() {
  const out = new Int16Array(SAMPLES);
  for (let i = 0; i < SAMPLES; i++) {
    const t = i / RATE;
    // Attack from 2 ms, peak near 15 ms, quick decay: the audible tick.
    const attack = t < 0.002 ? 0 : t < 0.015 ? (t - 0.002) / 0.013 : Math.exp(-(t - 0.015) / 0.012);
    const tick = 0.46 * attack * Math.sin(2 * Math.PI * 2400 * t);
    // A softer body resonance, strongest between 60 and 80 ms.
    const body = 0.3 * Math.exp(-(((t - 0.07) / 0.018) ** 2)) * Math.sin(2 * Math.PI * 880 * t);
    // Everything fades to silence by 200 ms.
    const fade = t >= 0.2 ? 0 : t > 0.15 ? (0.2 - t) / 0.05 : 1;
    out[i] = Math.round(Math.max(-1, Math.min(1, (tick + body) * fade)) * 32767);
  }
  return out;
}

export function encodeWav(samples) {
  const data = samples.length * 2;
  const out = Buffer.alloc(44 + data);
  out.write("RIFF", 0, "ascii");
  out.writeUInt32LE(36 + data, 4);
  out.write("WAVE", 8, "ascii");
  out.write("fmt ", 12, "ascii");
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20); // PCM
  out.writeUInt16LE(1, 22); // mono
  out.writeUInt32LE(RATE, 24);
  out.writeUInt32LE(RATE * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36, "ascii");
  out.writeUInt32LE(data, 40);
  for (let i = 0; i < samples.length; i++) out.writeInt16LE(samples[i], 44 + i * 2);
  return out;
}
