// The page of specview: the list of spectra, a spectrum's plot with its peaks and a
// nuclide's lines, a peak's region fit, and the tables of an analysis. Every text of the
// store goes into the page through textContent (never as markup), so that a name of any
// bytes shows as what it is.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const COLORS = {
    counts: "#1f5fbf",
    peak: "#c0392b",
    lines: "#2e8b57",
    model: "#d35400",
    background: "#7f8c8d",
    component: "#8e44ad",
    residual: "#1f5fbf",
  };

  // What the page shows now.
  const state = {
    spectra: [],
    spectrum: null, // {key, name, first, count, counts, calibration, ...}
    analysis: null, // {record, fits} of the spectrum shown
    lines: null, // {name, lines}
    plot: null,
    fitPlot: null,
    residPlot: null,
    full: null, // x range of the whole spectrum
    view: null, // x range shown, in channels (kept across axis and scale changes)
    timing: {},
  };

  // ---- requests ------------------------------------------------------------------------

  async function get(path) {
    let res;
    try {
      res = await fetch(path, { cache: "no-store", credentials: "same-origin" });
    } catch (e) {
      throw new Error("specview cannot be reached (stopped?): " + e.message);
    }
    const text = await res.text();
    let body = null;
    try {
      body = JSON.parse(text);
    } catch (e) {
      body = null;
    }
    if (!res.ok) throw new Error((body && body.error) || text || "HTTP " + res.status);
    if (body === null) throw new Error("the answer to " + path + " is not readable");
    return body;
  }

  function showError(e) {
    const m = $("message");
    m.textContent = e instanceof Error ? e.message : String(e);
    m.hidden = false;
  }
  function clearError() {
    $("message").hidden = true;
    $("message").textContent = "";
  }
  function status(text) {
    $("status").textContent = text;
  }

  // ---- formatting ----------------------------------------------------------------------

  function num(v, digits) {
    if (v === null || v === undefined || !isFinite(v)) return "";
    return Number(v).toPrecision(digits || 6).replace(/\.?0+(e|$)/, "$1");
  }
  // A value with its uncertainty, the uncertainty to two significant digits and the value
  // to the same decimal place.
  function withUnc(v, u) {
    if (v === null || v === undefined || !isFinite(v)) return "";
    if (u === null || u === undefined || !isFinite(u) || u <= 0) return num(v);
    const place = Math.floor(Math.log10(u)) - 1;
    if (place < 0 && place > -15) return v.toFixed(-place) + " ± " + u.toFixed(-place);
    if (place >= 0 && Math.abs(v) < 1e15) {
      const f = Math.pow(10, place);
      return String(Math.round(v / f) * f) + " ± " + String(Math.round(u / f) * f);
    }
    return v.toExponential(3) + " ± " + u.toExponential(1);
  }
  const q = (m) => (m && typeof m === "object" ? m : { value: null, uncertainty: null });

  function cell(row, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }

  // ---- calibration -----------------------------------------------------------------------

  function energyCoefficients(sp) {
    return sp && sp.calibration && sp.calibration.energy ? sp.calibration.energy : null;
  }
  function energyAt(c, ch) {
    return c[0] + ch * (c[1] + ch * (c[2] + ch * c[3]));
  }
  // The channel of an energy (Newton's method from the straight line), or null.
  function channelAt(c, e) {
    if (!c || c[1] === 0) return null;
    let ch = (e - c[0]) / c[1];
    for (let i = 0; i < 30; i++) {
      const slope = c[1] + ch * (2 * c[2] + 3 * ch * c[3]);
      if (slope === 0) return null;
      const step = (energyAt(c, ch) - e) / slope;
      ch -= step;
      if (Math.abs(step) < 1e-9) break;
    }
    return isFinite(ch) ? ch : null;
  }
  function useEnergy() {
    return $("energy").checked && energyCoefficients(state.spectrum) !== null;
  }
  // Channel -> x of the axis shown, and back.
  function toX(ch) {
    return useEnergy() ? energyAt(energyCoefficients(state.spectrum), ch) : ch;
  }
  function toChannel(x) {
    return useEnergy() ? channelAt(energyCoefficients(state.spectrum), x) : x;
  }

  // ---- the list ------------------------------------------------------------------------

  function calibrationText(c) {
    if (!c) return "none";
    const k = c.coefficients.map((v) => num(v, 7)).join(", ");
    return k + (c.units ? " " + c.units : "") + (c.energy ? "" : " (not an energy)");
  }
  function widthText(w) {
    if (!w) return "none";
    return "a " + num(w.a, 4) + ", b " + num(w.b, 4) + ", c " + num(w.c, 4);
  }

  function renderList() {
    const filter = $("filter").value.toLowerCase();
    const body = document.querySelector("#spectra tbody");
    body.textContent = "";
    let shown = 0;
    for (const s of state.spectra) {
      if (filter && !(s.name.toLowerCase().includes(filter) || s.title.toLowerCase().includes(filter)))
        continue;
      shown++;
      const tr = document.createElement("tr");
      tr.dataset.key = s.key;
      if (state.spectrum && state.spectrum.key === s.key) tr.className = "selected";
      cell(tr, s.name, "name");
      cell(tr, s.title);
      cell(tr, s.start ? s.start + (s.start_is_local ? " (local)" : "") : "");
      cell(tr, s.live_time === null ? "" : num(s.live_time) + " s", "num");
      cell(tr, calibrationText(s.calibration));
      cell(tr, widthText(s.width));
      if (s.damage) tr.title = "damaged: " + s.damage;
      tr.addEventListener("click", () => openSpectrum(s.key));
      body.appendChild(tr);
    }
    $("list-count").textContent = shown + " of " + state.spectra.length + " spectra";
  }

  async function loadList() {
    const r = await get("/api/spectra");
    state.spectra = r.spectra;
    $("store").textContent = r.store;
    renderList();
  }

  // ---- the spectrum plot ---------------------------------------------------------------

  function plotWidth(el) {
    return Math.max(400, Math.floor(el.getBoundingClientRect().width || 900) - 4);
  }

  function seriesData() {
    const sp = state.spectrum;
    const n = sp.counts.length;
    const x = new Float64Array(n);
    const y = new Array(n);
    const log = $("log").checked;
    for (let i = 0; i < n; i++) {
      x[i] = toX(sp.first + i);
      const c = sp.counts[i];
      y[i] = log && c <= 0 ? null : c;
    }
    return [x, y];
  }

  function setRangeText() {
    const u = state.plot;
    if (!u) return;
    const a = toChannel(u.scales.x.min), b = toChannel(u.scales.x.max);
    let t = "Channels " + Math.round(Math.min(a, b)) + " to " + Math.round(Math.max(a, b)) + " shown";
    if (useEnergy()) t += " (" + num(u.scales.x.min, 5) + " to " + num(u.scales.x.max, 5) + " keV)";
    $("range").textContent = t;
  }

  // Peaks of the analysis and lines of the nuclide, drawn over the counts.
  function drawOverlays(u) {
    const ctx = u.ctx;
    const { left, top, width, height } = u.bbox;
    const dpr = window.devicePixelRatio || 1;
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, top, width, height);
    ctx.clip();
    ctx.font = Math.round(11 * dpr) + "px sans-serif";

    if (state.lines && energyCoefficients(state.spectrum)) {
      const c = energyCoefficients(state.spectrum);
      const strongest = Math.max(...state.lines.lines.map((l) => l.intensity), 1e-300);
      ctx.strokeStyle = COLORS.lines;
      ctx.fillStyle = COLORS.lines;
      ctx.lineWidth = Math.max(1, Math.round(2 * dpr));
      const labelled = [];
      const byStrength = state.lines.lines.slice().sort((a, b) => b.intensity - a.intensity);
      for (const l of byStrength) {
        const x = useEnergy() ? l.energy : channelAt(c, l.energy);
        if (x === null) continue;
        const px = Math.round(u.valToPos(x, "x", true));
        if (px < left || px > left + width) continue;
        const h = Math.max(0.02, l.intensity / strongest) * height * 0.85;
        ctx.beginPath();
        ctx.moveTo(px, top + height);
        ctx.lineTo(px, top + height - h);
        ctx.stroke();
        // A label where it does not cover the one before (the strongest lines first).
        if (l.intensity / strongest >= 0.05 && labelled.every((q) => Math.abs(q - px) > 14 * dpr)) {
          labelled.push(px);
          ctx.save();
          ctx.translate(px + 3 * dpr, top + height - h);
          ctx.rotate(-Math.PI / 2);
          ctx.fillText(state.lines.name + " " + num(l.energy, 5), 2 * dpr, 0);
          ctx.restore();
        }
      }
    }

    if (state.analysis) {
      const sp = state.spectrum;
      ctx.strokeStyle = COLORS.peak;
      ctx.fillStyle = COLORS.peak;
      ctx.lineWidth = Math.max(1, Math.round(1.5 * dpr));
      const labelled = [];
      const byArea = peaksOf().slice().sort((a, b) => b.area.value - a.area.value);
      for (const p of byArea) {
        const ch = p.channel.value;
        const px = u.valToPos(toX(ch), "x", true);
        if (px < left || px > left + width) continue;
        const i = Math.min(sp.count - 1, Math.max(0, Math.round(ch) - sp.first));
        let c = sp.counts[i];
        if ($("log").checked && c <= 0) c = 1;
        const py = Math.max(top + 40 * dpr, u.valToPos(c, "y", true));
        ctx.beginPath();
        ctx.moveTo(px, py - 4 * dpr);
        ctx.lineTo(px, py - 22 * dpr);
        ctx.stroke();
        // Labels of the largest peaks first, none over another.
        if (labelled.every((q) => Math.abs(q - px) > 14 * dpr)) {
          labelled.push(px);
          ctx.save();
          ctx.translate(px + 3 * dpr, py - 24 * dpr);
          ctx.rotate(-Math.PI / 2);
          ctx.fillText(peakLabel(p), 0, 0);
          ctx.restore();
        }
      }
    }
    ctx.restore();
  }

  function peaksOf() {
    const r = state.analysis && state.analysis.record.spectra[0];
    return r ? r.peaks : [];
  }
  function peakLabel(p) {
    if (p.assignments && p.assignments.length) return p.assignments.map((a) => a.text).join(", ");
    return p.energy ? num(p.energy.value, 5) + " keV" : "ch " + num(p.channel.value, 6);
  }

  // Zoom at the pointer by the wheel; pan by Shift+drag; a click near a peak opens its fit.
  function interactions(u, wrap) {
    u.over.addEventListener(
      "wheel",
      (e) => {
        e.preventDefault();
        const rect = u.over.getBoundingClientRect();
        const at = u.posToVal(e.clientX - rect.left, "x");
        const { min, max } = u.scales.x;
        const f = e.deltaY < 0 ? 0.75 : 1 / 0.75;
        setView(at - (at - min) * f, at + (max - at) * f);
      },
      { passive: false },
    );
    let pan = null;
    wrap.addEventListener(
      "mousedown",
      (e) => {
        if (!e.shiftKey || e.button !== 0) return;
        e.stopPropagation();
        e.preventDefault();
        pan = { x: e.clientX, min: u.scales.x.min, max: u.scales.x.max };
      },
      true,
    );
    window.addEventListener("mousemove", (e) => {
      if (!pan) return;
      const per = (pan.max - pan.min) / u.over.clientWidth;
      const d = (e.clientX - pan.x) * per;
      setView(pan.min - d, pan.max - d);
    });
    window.addEventListener("mouseup", () => (pan = null));
    let down = null;
    u.over.addEventListener("mousedown", (e) => (down = { x: e.clientX, y: e.clientY }));
    u.over.addEventListener("click", (e) => {
      if (!down || Math.abs(e.clientX - down.x) > 3 || Math.abs(e.clientY - down.y) > 3) return;
      const rect = u.over.getBoundingClientRect();
      const left = e.clientX - rect.left;
      let best = -1, dist = 8;
      peaksOf().forEach((p, i) => {
        const d = Math.abs(u.valToPos(toX(p.channel.value), "x") - left);
        if (d < dist) {
          dist = d;
          best = i;
        }
      });
      if (best >= 0) showFit(best);
    });
  }

  // Shows x range a..b of the current axis, kept inside the spectrum.
  function setView(a, b) {
    const u = state.plot;
    const [lo, hi] = state.full;
    const span = Math.min(b - a, hi - lo);
    if (!(span > 0)) return;
    if (a < lo) (a = lo), (b = lo + span);
    if (b > hi) (b = hi), (a = hi - span);
    u.setScale("x", { min: a, max: b });
  }

  function buildPlot() {
    const el = $("plot");
    if (state.plot) {
      state.plot.destroy();
      state.plot = null;
    }
    el.textContent = "";
    const sp = state.spectrum;
    const data = seriesData();
    const energy = useEnergy();
    state.full = [data[0][0], data[0][data[0].length - 1]];
    if (state.full[0] > state.full[1]) state.full.reverse();
    const opts = {
      width: plotWidth(el),
      height: 420,
      scales: {
        x: { time: false },
        y: $("log").checked ? { distr: 3, log: 10 } : { auto: true, range: (u, min, max) => [0, max > 0 ? max * 1.08 : 1] },
      },
      legend: { show: false },
      cursor: { drag: { x: true, y: false, setScale: true }, points: { show: false } },
      series: [
        { label: energy ? "Energy (keV)" : "Channel" },
        { label: "Counts", stroke: COLORS.counts, width: 1, points: { show: false }, paths: uPlot.paths.stepped({ align: 1 }) },
      ],
      axes: [{ label: energy ? "Energy (keV)" : "Channel" }, { label: "Counts", size: 60 }],
      hooks: {
        draw: [drawOverlays],
        setScale: [
          (u, key) => {
            if (key !== "x") return;
            state.view = [toChannel(u.scales.x.min), toChannel(u.scales.x.max)];
            setRangeText();
          },
        ],
      },
    };
    const t0 = performance.now();
    const u = new uPlot(opts, data, el);
    state.plot = u;
    interactions(u, el);
    if (state.view) {
      const a = toX(state.view[0]), b = toX(state.view[1]);
      setView(Math.min(a, b), Math.max(a, b));
    }
    setRangeText();
    state.timing.plot_ms = performance.now() - t0;
    $("plot").dataset.channels = String(sp.count);
  }

  async function openSpectrum(key) {
    clearError();
    const t0 = performance.now();
    status("reading the spectrum ...");
    let sp;
    try {
      sp = await get("/api/spectrum?key=" + key);
    } catch (e) {
      status("");
      showError(e);
      return;
    }
    const t1 = performance.now();
    state.spectrum = sp;
    state.analysis = null;
    state.view = null;
    closeFit();
    $("results").hidden = true;
    $("view-pane").hidden = false;
    $("spectrum-name").textContent = sp.name;
    $("spectrum-title").textContent = sp.title;
    $("energy").disabled = energyCoefficients(sp) === null;
    if ($("energy").disabled) $("energy").checked = false;
    if (location.hash !== "#" + key) history.replaceState(null, "", "#" + key);
    renderList();
    buildPlot();
    state.timing = { fetch_ms: t1 - t0, total_ms: performance.now() - t0, plot_ms: state.timing.plot_ms };
    status(sp.count + " channels");
  }

  // ---- nuclide lines -------------------------------------------------------------------

  async function showLines() {
    clearError();
    const name = $("nuclide").value.trim();
    if (!name) return;
    if (!energyCoefficients(state.spectrum)) {
      showError("this spectrum has no energy calibration: a nuclide's lines cannot be placed");
      return;
    }
    try {
      state.lines = await get("/api/lines?nuclide=" + encodeURIComponent(name));
    } catch (e) {
      showError(e);
      return;
    }
    const strongest = state.lines.lines.slice().sort((a, b) => b.intensity - a.intensity).slice(0, 8);
    $("lines-legend").textContent =
      state.lines.name + " lines (keV, photons per decay): " +
      strongest.map((l) => num(l.energy, 6) + " (" + num(l.intensity, 3) + ")").join(", ");
    $("lines-legend").dataset.nuclide = state.lines.name;
    state.plot.redraw(false);
  }
  function clearLines() {
    state.lines = null;
    $("lines-legend").textContent = "";
    delete $("lines-legend").dataset.nuclide;
    state.plot && state.plot.redraw(false);
  }

  // ---- analysis ------------------------------------------------------------------------

  async function analyse() {
    clearError();
    const sp = state.spectrum;
    const curve = $("curve").value;
    status("analysing " + sp.count + " channels ...");
    $("analyse").disabled = true;
    try {
      const r = await get("/api/analysis?key=" + sp.key + (curve ? "&curve=" + curve : ""));
      if (state.spectrum !== sp) return;
      state.analysis = r;
      renderResults();
      state.plot.redraw(false);
      status("analysed");
    } catch (e) {
      status("");
      showError(e);
    } finally {
      $("analyse").disabled = false;
    }
  }

  function peakRow(tbody, p, i) {
    const tr = document.createElement("tr");
    tr.dataset.peak = String(i);
    cell(tr, withUnc(q(p.channel).value, q(p.channel).uncertainty), "num");
    cell(tr, p.energy ? withUnc(p.energy.value, p.energy.uncertainty) : "", "num");
    cell(tr, withUnc(q(p.fwhm).value, q(p.fwhm).uncertainty) + " " + (p.fwhm && p.fwhm.unit) , "num");
    cell(tr, withUnc(q(p.area).value, q(p.area).uncertainty), "num");
    cell(tr, p.rate ? withUnc(p.rate.value, p.rate.uncertainty) : "", "num");
    cell(tr, p.assignments && p.assignments.length ? p.assignments.map((a) => a.text).join(", ") : "unidentified");
    tbody.appendChild(tr);
    return tr;
  }

  function renderResults() {
    const rec = state.analysis.record;
    const s = rec.spectra[0];
    $("results").hidden = false;
    $("analysis-info").textContent =
      "Analysis as specanalyze " + rec.version + " (" + rec.settings.engine + " engine, efficiency " +
      (rec.settings.efficiency_curve === null ? "none" : rec.settings.efficiency_curve) + "): " +
      s.status + (s.error ? ": " + s.error : "") + "; " + s.peaks.length + " peaks.";
    const pb = document.querySelector("#peaks tbody");
    pb.textContent = "";
    s.peaks.forEach((p, i) => peakRow(pb, p, i).addEventListener("click", () => showFit(i)));
    const nb = document.querySelector("#nuclides tbody");
    nb.textContent = "";
    for (const n of s.nuclides) {
      const tr = document.createElement("tr");
      cell(tr, n.name + (n.series ? " (" + n.series + ")" : ""));
      cell(tr, n.identified ? "yes" : "no", n.identified ? "ok" : "no");
      cell(tr, n.quantity || "");
      const v = q(n.value);
      cell(tr, v.value === null ? "" : withUnc(v.value, v.uncertainty) + " " + (v.unit || ""), "num");
      const dt = n.decision_threshold, dl = n.detection_limit;
      cell(tr, dt && dt.value !== null ? num(dt.value, 3) + " " + dt.unit : "", "num");
      cell(tr, dl && dl.value !== null ? num(dl.value, 3) + " " + dl.unit : "", "num");
      cell(tr, n.lines ? n.lines.found + " of " + n.lines.required + " required, " + n.lines.matched + " matched" : "");
      cell(tr, n.reason || "");
      nb.appendChild(tr);
    }
    const wl = $("warnings");
    wl.textContent = "";
    for (const w of s.warnings) {
      const li = document.createElement("li");
      li.textContent = w;
      li.className = "warn";
      wl.appendChild(li);
    }
    if (!s.warnings.length) {
      const li = document.createElement("li");
      li.textContent = "none";
      wl.appendChild(li);
    }
  }

  // ---- a peak's region fit -------------------------------------------------------------

  function closeFit() {
    for (const k of ["fitPlot", "residPlot"]) {
      if (state[k]) state[k].destroy();
      state[k] = null;
    }
    $("fit").hidden = true;
  }

  // The Gaussian of a reported peak over the channels of its region: height from its area
  // and width (FWHM in channels: the record's keV width divided by dE/dch at the centroid).
  function peakComponent(p, channels) {
    const ch = p.channel.value;
    let fwhm = p.fwhm.value;
    const c = energyCoefficients(state.spectrum);
    if (p.fwhm.unit === "keV" && c) fwhm /= Math.abs(c[1] + ch * (2 * c[2] + 3 * ch * c[3]));
    const w = (fwhm * fwhm) / (4 * Math.LN2);
    const h = p.area.value / Math.sqrt(Math.PI * w);
    return channels.map((x) => h * Math.exp(-((x - ch) * (x - ch)) / w));
  }

  function showFit(index) {
    const s = state.analysis.record.spectra[0];
    const p = s.peaks[index];
    const region = s.regions[p.region];
    const fit = state.analysis.fits[p.region];
    closeFit();
    $("fit").hidden = false;
    $("fit").dataset.peak = String(index);
    $("fit-title").textContent =
      "Region " + region.first + " to " + region.last + ": fit " + region.fit +
      ", chi2/dof " + num(region.chisq_per_dof, 4) + " (peak " + peakLabel(p) + ")";
    const members = s.peaks.map((q, i) => [q, i]).filter(([q]) => q.region === p.region);
    const nb = document.querySelector("#fit-numbers tbody");
    nb.textContent = "";
    for (const [q2, i] of members) {
      const tr = peakRow(nb, q2, i);
      if (i === index) tr.className = "selected";
    }
    const sp = state.spectrum;
    const channels = [];
    const counts = [];
    for (let ch = region.first; ch <= region.last; ch++) {
      channels.push(ch);
      counts.push(sp.counts[ch - sp.first]);
    }
    const width = plotWidth($("fit"));
    if (!fit || fit.model.length !== channels.length) {
      const note = document.createElement("p");
      note.className = "warn";
      note.textContent = "This region's fit is not usable (" + region.fit + "): its peaks keep the search's values.";
      $("fit-plot").appendChild(note);
      return;
    }
    const comps = members.map(([q2]) => peakComponent(q2, channels));
    const background = fit.model.map((m, i) => comps.reduce((r, c) => r - c[i], m));
    const series = [
      {},
      { label: "counts", stroke: COLORS.counts, width: 1, paths: () => null, points: { show: true, size: 5, fill: COLORS.counts } },
      { label: "model", stroke: COLORS.model, width: 2, points: { show: false } },
      { label: "background", stroke: COLORS.background, width: 1, dash: [6, 4], points: { show: false } },
    ];
    const data = [channels, counts, fit.model, background];
    comps.forEach((c, i) => {
      series.push({ label: "peak " + (i + 1), stroke: COLORS.component, width: 1, points: { show: false } });
      data.push(c.map((v, j) => v + background[j]));
    });
    state.fitPlot = new uPlot(
      {
        width,
        height: 260,
        scales: { x: { time: false } },
        series,
        axes: [{ label: "Channel" }, { label: "Counts", size: 60 }],
        cursor: { drag: { x: false, y: false } },
      },
      data,
      $("fit-plot"),
    );
    const z = fit.residuals.map((r, i) => r / Math.sqrt(Math.max(fit.model[i], 1)));
    state.residPlot = new uPlot(
      {
        width,
        height: 150,
        scales: { x: { time: false }, y: { range: (u, a, b) => { const m = Math.max(3, Math.abs(a), Math.abs(b)); return [-m, m]; } } },
        series: [{}, { label: "residual", stroke: COLORS.residual, width: 1, points: { show: true, size: 4, fill: COLORS.residual } }],
        axes: [{ label: "Channel" }, { label: "resid./σ", size: 60 }],
        legend: { show: false },
        cursor: { drag: { x: false, y: false } },
      },
      [channels, z],
      $("resid-plot"),
    );
    $("fit").scrollIntoView({ block: "nearest" });
  }

  // ---- start ---------------------------------------------------------------------------

  async function start() {
    $("filter").addEventListener("input", renderList);
    $("log").addEventListener("change", () => state.spectrum && buildPlot());
    $("energy").addEventListener("change", () => state.spectrum && buildPlot());
    $("reset").addEventListener("click", () => state.plot && setView(state.full[0], state.full[1]));
    const pan = (dir) => {
      const u = state.plot;
      if (!u) return;
      const d = (u.scales.x.max - u.scales.x.min) * 0.25 * dir;
      setView(u.scales.x.min + d, u.scales.x.max + d);
    };
    $("pan-left").addEventListener("click", () => pan(-1));
    $("pan-right").addEventListener("click", () => pan(1));
    $("show-lines").addEventListener("click", showLines);
    $("nuclide").addEventListener("keydown", (e) => e.key === "Enter" && showLines());
    $("clear-lines").addEventListener("click", clearLines);
    $("analyse").addEventListener("click", analyse);
    window.addEventListener("resize", () => {
      if (state.plot) state.plot.setSize({ width: plotWidth($("plot")), height: 420 });
    });
    try {
      await loadList();
      const [nuclides, curves] = await Promise.all([get("/api/nuclides"), get("/api/curves")]);
      const dl = $("nuclide-names");
      for (const n of nuclides.nuclides) {
        const o = document.createElement("option");
        o.value = n.name;
        dl.appendChild(o);
      }
      for (const c of curves.curves) {
        const o = document.createElement("option");
        o.value = c.key;
        o.textContent = c.name;
        $("curve").appendChild(o);
      }
      const key = location.hash.slice(1);
      if (/^[0-9a-f]+$/.test(key)) await openSpectrum(key);
    } catch (e) {
      showError(e);
    }
    document.body.dataset.ready = "1";
  }

  // For the tests and for a curious user: what the page shows.
  window.specview = state;
  start();
})();
