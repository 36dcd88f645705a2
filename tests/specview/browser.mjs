// specview in a real browser: a fixture store, specview on it, headless Chromium driven
// through puppeteer-core. Checks that the list appears, a spectrum plot draws, zoom changes
// the visible range, a peak click shows its fit, Cs-137's lines appear at 661.7 keV, and a
// name holding <script> shows as text; one screenshot per view, each checked for a drawn
// plot. Exit 0 passed, 1 failed, 77 skipped (Chromium cannot run here).
//
// Environment: SPECVIEW_BIN (the built programs), SPECVIEW_NODE (the folder whose
// node_modules holds puppeteer-core), SPECVIEW_SHOTS (where the screenshots go),
// CHROMIUM (the browser, default /usr/bin/chromium).
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

const bin = process.env.SPECVIEW_BIN;
const require = createRequire(path.join(process.env.SPECVIEW_NODE, "node_modules", "x.js"));
const puppeteer = require("puppeteer-core");
const shots = process.env.SPECVIEW_SHOTS;
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

const failures = [];
function check(ok, what) {
  console.log((ok ? "ok   " : "FAIL ") + what);
  if (!ok) failures.push(what);
}
function skip(why) {
  console.log("SKIP: " + why);
  process.exit(77);
}

// ---- a PNG's pixels (8-bit RGB or RGBA, not interlaced: what Chromium writes) ----------

function decodePng(buf) {
  let pos = 8, width = 0, height = 0, type = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const kind = buf.toString("latin1", pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (kind === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error("PNG not 8-bit or interlaced");
      type = data[9];
    } else if (kind === "IDAT") idat.push(data);
    pos += 12 + len;
  }
  const bpp = type === 6 ? 4 : type === 2 ? 3 : 0;
  if (!bpp) throw new Error("PNG colour type " + type);
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? px[y * stride + x - bpp] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? px[(y - 1) * stride + x - bpp] : 0;
      let v = src[x];
      if (f === 1) v += a;
      else if (f === 2) v += b;
      else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[y * stride + x] = v & 255;
    }
  }
  return { width, height, at: (x, y) => [...px.subarray(y * stride + x * bpp, y * stride + x * bpp + 3)] };
}

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
function near(rgb, want) {
  return Math.abs(rgb[0] - want[0]) + Math.abs(rgb[1] - want[1]) + Math.abs(rgb[2] - want[2]) < 60;
}
// Pixels of colour `color` inside the rectangle r of a screenshot.
function countColor(png, r, color) {
  const want = hex(color);
  let n = 0;
  for (let y = Math.max(0, Math.floor(r.y)); y < Math.min(png.height, r.y + r.height); y++)
    for (let x = Math.max(0, Math.floor(r.x)); x < Math.min(png.width, r.x + r.width); x++)
      if (near(png.at(x, y), want)) n++;
  return n;
}

async function shot(page, name, selector, color, minimum) {
  const file = path.join(shots, name + ".png");
  const buf = await page.screenshot({ path: file, fullPage: true });
  const png = decodePng(Buffer.from(buf));
  const box = await (await page.$(selector)).boundingBox();
  const n = countColor(png, box, color);
  check(n >= minimum, `${name}.png: ${n} pixels of the plot's ${color} in ${selector} (at least ${minimum})`);
  return png;
}

// ---- the fixture store and specview -----------------------------------------------------

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "specview-browser-"));
const env = { ...process.env, SPECSTORE: path.join(dir, "s.db"), HOME: dir };
delete env.SPECSTORE_CC;
const store = (...args) => execFileSync(path.join(bin, "specstore"), args, { env, stdio: "pipe" });
const SCRIPT_NAME = "<script>alert(1)</script>&amp;";
store("create");
// Cs-137 at 661.657 keV on 0.5 keV a channel: channel 1323.314.
store("synth", "cs", "--channels", "4096", "--background", "20", "--peak", "1323.314:20000:5",
      "--peak", "2000:3000:5", "--seed", "3");
store("calibrate", "cs", "0", "0.5", "--units", "keV");
store("synth", SCRIPT_NAME, "--channels", "1000", "--background", "5");
store("synth", "big", "--channels", "16384", "--background", "50", "--peak", "5000:10000:6",
      "--peak", "12000:8000:7");
store("calibrate", "big", "0", "0.2", "--units", "keV");

const started = process.hrtime.bigint();
const server = spawn(path.join(bin, "specview"), ["--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
let serverErr = "";
server.stderr.on("data", (d) => (serverErr += d));
const url = await new Promise((resolve, reject) => {
  let out = "";
  server.stdout.on("data", (d) => {
    out += d;
    const m = out.match(/at (http:\/\/127\.0\.0\.1:\d+\/)/);
    if (m) resolve(m[1]);
  });
  server.on("exit", (code) => reject(new Error("specview ended (" + code + "): " + serverErr)));
});
const startupMs = Number(process.hrtime.bigint() - started) / 1e6;

let browser;
const cleanup = async () => {
  if (browser) await browser.close().catch(() => {});
  server.kill("SIGTERM");
  fs.rmSync(dir, { recursive: true, force: true });
};

try {
  try {
    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      userDataDir: path.join(dir, "profile"),
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--no-first-run",
             "--window-size=1500,1000"],
      defaultViewport: { width: 1500, height: 1000, deviceScaleFactor: 1 },
      timeout: 60000,
    });
  } catch (e) {
    skip("Chromium cannot run here: " + String(e.message).split("\n")[0]);
  }
  const page = await browser.newPage();
  const dialogs = [];
  const outside = [];
  const consoleErrors = [];
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("request", (r) => !r.url().startsWith(url) && outside.push(r.url()));

  // The list.
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.body.dataset.ready === "1", { timeout: 30000 });
  const names = await page.$$eval("#spectra tbody tr td.name", (tds) => tds.map((t) => t.textContent));
  check(JSON.stringify(names) === JSON.stringify(["cs", SCRIPT_NAME, "big"]), "the list shows the three spectra: " + JSON.stringify(names));
  await page.type("#filter", "CS");
  const filtered = await page.$$eval("#spectra tbody tr td.name", (tds) => tds.map((t) => t.textContent));
  check(JSON.stringify(filtered) === JSON.stringify(["cs"]), "the filter keeps the matching spectrum: " + JSON.stringify(filtered));
  await page.$eval("#filter", (el) => { el.value = ""; el.dispatchEvent(new Event("input")); });
  const calib = await page.$eval("#spectra tbody tr td:nth-child(5)", (td) => td.textContent);
  check(calib === "0, 0.5 keV", "the list shows the calibration: " + calib);
  await page.screenshot({ path: path.join(shots, "list.png"), fullPage: true });

  // A spectrum.
  await page.click("#spectra tbody tr[data-key='6373']");
  await page.waitForFunction(() => window.specview.plot && window.specview.spectrum.name === "cs");
  const full = await page.evaluate(() => [window.specview.plot.scales.x.min, window.specview.plot.scales.x.max]);
  check(full[0] === 0 && full[1] === 4095, "the plot shows every channel: " + full);
  const range0 = await page.$eval("#range", (e) => e.textContent);
  await shot(page, "spectrum", "#plot", "#1f5fbf", 500);

  // Zoom by dragging over a part of the plot, then by the wheel; reset.
  const over = await (await page.$("#plot .u-over")).boundingBox();
  await page.mouse.move(over.x + over.width * 0.25, over.y + over.height / 2);
  await page.mouse.down();
  await page.mouse.move(over.x + over.width * 0.4, over.y + over.height / 2, { steps: 8 });
  await page.mouse.up();
  const zoomed = await page.evaluate(() => [window.specview.plot.scales.x.min, window.specview.plot.scales.x.max]);
  const range1 = await page.$eval("#range", (e) => e.textContent);
  check(zoomed[0] > 900 && zoomed[1] < 1700 && range1 !== range0, `dragging zooms: ${zoomed} (${range1})`);
  await page.mouse.move(over.x + over.width * 0.5, over.y + over.height / 2);
  await page.mouse.wheel({ deltaY: -300 });
  await page.waitForFunction((z) => window.specview.plot.scales.x.max - window.specview.plot.scales.x.min < z[1] - z[0], {}, zoomed);
  const wheeled = await page.evaluate(() => [window.specview.plot.scales.x.min, window.specview.plot.scales.x.max]);
  check(wheeled[1] - wheeled[0] < zoomed[1] - zoomed[0], "the wheel zooms in: " + wheeled);
  await shot(page, "zoomed", "#plot", "#1f5fbf", 200);
  await page.click("#pan-right");
  const panned = await page.evaluate(() => [window.specview.plot.scales.x.min, window.specview.plot.scales.x.max]);
  check(panned[0] > wheeled[0] && Math.abs((panned[1] - panned[0]) - (wheeled[1] - wheeled[0])) < 1e-6, "the pan button moves the range: " + panned);
  await page.click("#reset");
  const reset = await page.evaluate(() => [window.specview.plot.scales.x.min, window.specview.plot.scales.x.max]);
  check(reset[0] === 0 && reset[1] === 4095, "reset shows every channel again: " + reset);

  // Cs-137's lines, on the energy axis.
  await page.click("#energy");
  await page.type("#nuclide", "Cs-137");
  await page.click("#show-lines");
  await page.waitForFunction(() => document.getElementById("lines-legend").dataset.nuclide === "Cs-137");
  const legend = await page.$eval("#lines-legend", (e) => e.textContent);
  check(legend.includes("661.657"), "the legend lists Cs-137's 661.657 keV line: " + legend.slice(0, 90));
  const linePx = await page.evaluate(() => window.specview.plot.valToPos(661.657, "x"));
  const png = await shot(page, "lines", "#plot", "#1f5fbf", 500);
  const column = { x: over.x + linePx - 1, y: over.y, width: 3, height: over.height };
  const green = countColor(png, column, "#2e8b57");
  check(green > over.height * 0.5, `a line of Cs-137 is drawn at 661.7 keV: ${green} pixels in its column`);
  const offLine = countColor(png, { ...column, x: column.x - 40 }, "#2e8b57");
  check(offLine < 20, `no line 40 pixels beside it: ${offLine} pixels`);

  // The analysis, its peaks, a peak's fit.
  await page.click("#analyse");
  await page.waitForSelector("#peaks tbody tr", { timeout: 60000 });
  const assignments = await page.$$eval("#peaks tbody tr td:last-child", (tds) => tds.map((t) => t.textContent));
  check(assignments.includes("Cs-137 661.7 keV"), "the peaks table names Cs-137 661.7 keV: " + JSON.stringify(assignments));
  const nuclideRow = await page.$$eval("#nuclides tbody tr", (trs) => trs.map((t) => t.textContent).filter((t) => t.startsWith("Cs-137")));
  check(nuclideRow.length === 1 && nuclideRow[0].includes("yes"), "the nuclide table has Cs-137 identified: " + nuclideRow);
  const peakPx = await page.evaluate(() => {
    const s = window.specview;
    const p = s.analysis.record.spectra[0].peaks.find((p) => p.assignments.length);
    return s.plot.valToPos(p.energy.value, "x");
  });
  await page.mouse.click(over.x + peakPx, over.y + over.height / 2);
  await page.waitForFunction(() => !document.getElementById("fit").hidden && window.specview.fitPlot);
  const fitTitle = await page.$eval("#fit-title", (e) => e.textContent);
  const fitRows = await page.$$eval("#fit-numbers tbody tr", (trs) => trs.map((t) => t.textContent));
  check(/Region \d+ to \d+: fit converged/.test(fitTitle), "a click on the peak shows its region fit: " + fitTitle);
  check(fitRows.some((t) => t.includes("±") && t.includes("Cs-137 661.7 keV")), "the fit's numbers carry uncertainties: " + fitRows[0]);
  await shot(page, "fit", "#fit-plot", "#d35400", 100);
  await shot(page, "fit-residuals", "#resid-plot", "#1f5fbf", 30);

  // The name holding <script>: text, not markup.
  await page.click("#spectra tbody tr:nth-child(2)");
  await page.waitForFunction((n) => window.specview.spectrum && window.specview.spectrum.name === n, {}, SCRIPT_NAME);
  const shown = await page.$eval("#spectrum-name", (e) => e.textContent);
  const scripts = await page.$$eval("script", (s) => s.length);
  check(shown === SCRIPT_NAME && scripts === 2 && dialogs.length === 0, `the name shows as text: ${JSON.stringify(shown)}, ${scripts} scripts, ${dialogs.length} dialogs`);
  await shot(page, "script-name", "#plot", "#1f5fbf", 300);

  // 16384 channels: time from the click to the drawn plot.
  const t0 = Date.now();
  await page.click("#spectra tbody tr:nth-child(3)");
  await page.waitForFunction(() => window.specview.spectrum && window.specview.spectrum.name === "big" && window.specview.plot);
  const loadMs = Date.now() - t0;
  const timing = await page.evaluate(() => window.specview.timing);
  await shot(page, "big", "#plot", "#1f5fbf", 500);
  await page.mouse.move(over.x + over.width * 0.5, over.y + over.height / 2);
  const w0 = Date.now();
  for (let i = 0; i < 10; i++) await page.mouse.wheel({ deltaY: -100 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  const wheelMs = (Date.now() - w0) / 10;

  // The page loaded nothing from elsewhere and raised no error.
  check(outside.length === 0, "nothing loaded from outside specview: " + outside.join(" "));
  check(consoleErrors.length === 0, "no script error: " + consoleErrors.join(" | "));

  // A store that goes away is said plainly; back again, it shows again.
  fs.renameSync(env.SPECSTORE, env.SPECSTORE + ".away");
  await page.reload({ waitUntil: "load" });
  await page.waitForFunction(() => document.body.dataset.ready === "1");
  const gone = await page.$eval("#message", (e) => (e.hidden ? "" : e.textContent));
  check(gone.includes("is no longer there"), "a store gone is said: " + gone);
  fs.renameSync(env.SPECSTORE + ".away", env.SPECSTORE);

  console.log(`figures: specview start-up ${startupMs.toFixed(0)} ms; 16384 channels: ` +
              `click to drawn plot ${loadMs} ms (request ${timing.fetch_ms.toFixed(0)} ms, ` +
              `plot ${timing.plot_ms.toFixed(0)} ms), wheel step ${wheelMs.toFixed(0)} ms`);
} finally {
  await cleanup();
}
if (failures.length) {
  console.log(failures.length + " failed");
  process.exit(1);
}
console.log("all passed");
