// vantra-control's operator page: polls the API every few seconds and
// redraws the values and trends in place. Everything it needs is served by
// the program itself.
"use strict";

const REFRESH_MS = 3000;
// The trends show the span chosen (an hour unless chosen) up to now and the
// plan's next minutes: the recent past fills most of the width.
const AHEAD_MINUTES = 20;
const CHART_HEIGHT = 200;
const SUN_COLOUR = "#fff176", BIAS_COLOUR = "#4db6ac";
const STATUS_COLOURS = { ok: "#2e9d4f", late: "#d9a400", disconnected: "#d63a3a", other: "#8a6fd1" };

const view = { charts: {}, refreshes: 0, errors: [] };
window.vantraView = view;
window.addEventListener("error", (e) => view.errors.push(String(e.message)));
window.addEventListener("unhandledrejection", (e) => view.errors.push(String(e.reason)));

function clockText(t) {
  if (t === null || t === undefined) return "--:--:--";
  const s = Math.floor(((t % 86400) + 86400) % 86400);
  const two = (n) => String(n).padStart(2, "0");
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

function statusColour(status) {
  if (status === "ok") return STATUS_COLOURS.ok;
  const words = status.split(",");
  if (words.includes("disconnected")) return STATUS_COLOURS.disconnected;
  if (words.includes("late") || words.includes("partial")) return STATUS_COLOURS.late;
  return STATUS_COLOURS.other;
}

function pill(id, text, kind) {
  const el = document.getElementById(id);
  el.textContent = text;
  el.className = "pill " + kind;
}

// "42 s ago", "12 min ago", "3 h ago": how long before the controller's now
// ("in 7 s" for a plan that starts after it).
function ageText(now, then) {
  const s = now - then;
  if (s < -0.5) return `in ${Math.round(-s)} s`;
  if (s < 120) return `${Math.max(0, Math.round(s))} s ago`;
  if (s < 7200) return `${Math.floor(s / 60)} min ago`;
  return `${Math.floor(s / 3600)} h ago`;
}

function showAlarms(alarms) {
  const on = alarms.filter((a) => a.on);
  const box = document.getElementById("alarms");
  box.className = "alarms " + (on.length ? "on" : "off");
  box.dataset.count = on.length;
  box.replaceChildren(...(on.length ? on : [{ name: "none", text: "no alarm" }]).map((a) => {
    const div = document.createElement("div");
    div.className = "alarm";
    div.dataset.name = a.name;
    div.textContent = a.text;
    return div;
  }));
}

function showStatus(s) {
  for (const el of document.querySelectorAll("[data-field]")) {
    const v = s[el.dataset.field];
    el.dataset.value = v === null ? "null" : String(v);
    el.textContent = v === null ? "–" : v.toFixed(Number(el.dataset.digits));
  }
  for (const el of document.querySelectorAll("[data-age]")) {
    const t = s[el.dataset.age];
    el.textContent = t === null || s.time === null ? "" : ageText(s.time, t);
  }
  // A value measured or written is shown with its age once it is older than
  // two of its kind's intervals, or at once while the PLC is gone.
  for (const el of document.querySelectorAll("[data-since]")) {
    const t = s[el.dataset.since];
    const measured = el.dataset.since === "sample_time";
    const stale = t !== null && s.time !== null &&
                  ((measured && !s.plc_connected) || s.time - t > 2 * s[el.dataset.every]);
    el.textContent = stale ? ageText(s.time, t) : "";
    el.parentElement.classList.toggle("stale", stale);
  }
  showAlarms(s.alarms);
  pill("plc", s.says.plc, s.plc_connected ? "good" : "bad");
  pill("forecast", s.says.forecast, s.forecast === "ok" ? "good" : "warn");
  pill("status", s.says.period, s.status === "ok" ? "good" : s.status === null ? "" : "warn");
  document.getElementById("clock").textContent = clockText(s.time);
  document.getElementById("plan-made").textContent = s.plan_time === null ? "none yet" : clockText(s.plan_time);
  const age = document.getElementById("forecast-age");
  age.textContent = s.forecast_read === null ? "never" : ageText(s.time, s.forecast_read);
  const list = document.getElementById("messages");
  list.replaceChildren(...s.messages.slice().reverse().map((m) => {
    const li = document.createElement("li");
    li.textContent = m.time === null ? m.text : `${clockText(m.time)} ${m.text}`;
    return li;
  }));
  document.getElementById("version").textContent = "vantra-control " + s.version;
}

// Coloured bars along the time axis, one per period, by its status.
function statusBands(periods) {
  return {
    hooks: {
      draw: (u) => {
        const ctx = u.ctx, t = periods.time;
        const h = 8 * devicePixelRatio, y = u.bbox.top + u.bbox.height - h;
        for (let i = 0; i < t.length; i++) {
          const next = i + 1 < t.length ? t[i + 1] : t[i] + (i > 0 ? t[i] - t[i - 1] : 60);
          const x0 = u.valToPos(t[i], "x", true), x1 = u.valToPos(next, "x", true);
          if (x1 < u.bbox.left || x0 > u.bbox.left + u.bbox.width) continue;
          ctx.fillStyle = statusColour(periods.status[i]);
          ctx.fillRect(x0, y, Math.max(1, x1 - x0 - 1), h);
        }
      },
    },
  };
}

function series(label, stroke, extra) {
  return Object.assign({ label, stroke, width: 2, spanGaps: true }, extra || {});
}

// A value axis named with its unit, in the colour of its series when it has one.
function valueAxis(label, extra) {
  return Object.assign({ label, labelSize: 18, stroke: "#9aa5ad", grid: { stroke: "#2a323b" }, size: 56,
                         labelFont: "12px system-ui, sans-serif" }, extra || {});
}

// Times of day on the controller's clock, whatever the browser's zone.
const timeAxis = { stroke: "#9aa5ad", grid: { stroke: "#2a323b" },
                   values: (u, splits) => {
                     const fine = splits.length > 1 && splits[1] - splits[0] < 60;
                     return splits.map((v) => (fine ? clockText(v) : clockText(v).slice(0, 5)));
                   } };

// The time axis of every chart: the span chosen before now, the plan's
// next minutes after it.
function timeRange(u, min, max) {
  const now = view.now;
  if (now === null || now === undefined) return [min, max];
  return [now - view.span * 60, now + AHEAD_MINUTES * 60];
}

function makeChart(id, seriesList, data, unit, extra) {
  const el = document.getElementById(id);
  const opts = Object.assign({
    width: Math.max(280, el.clientWidth), height: CHART_HEIGHT,
    tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), "Etc/UTC"),
    legend: { live: false },
    scales: { x: { time: true, range: timeRange } },
    series: [{ label: "time", value: (u, v) => clockText(v) }].concat(seriesList),
    axes: [timeAxis, valueAxis(unit)],
  }, extra || {});
  return new uPlot(opts, data, el);
}

function countPoints(data) {
  let n = 0;
  for (let i = 1; i < data.length; i++) for (const v of data[i]) if (v !== null && v !== undefined) n++;
  return n;
}

function draw(id, build, data) {
  let chart = view.charts[id];
  if (!chart) {
    chart = view.charts[id] = build(data);
  } else {
    chart.setData(data);
  }
  document.getElementById(id).dataset.points = countPoints(data);
}

function showTrends(h, p) {
  const s = h.samples, q = h.periods;
  const planFlows = p.flows.length ? [p.times.slice(0, p.flows.length), p.flows] : [[], []];
  const outlet = uPlot.join([[q.time, q.outlet_estimated], [s.time, s.outlet], [p.times, p.outlet]]);
  outlet.push(outlet[0].map(() => 220));
  const stepped = uPlot.paths.stepped({ align: 1 });
  view.periods.time = q.time;
  view.periods.status = q.status;
  // The estimate under the measurement, as the flow applied under the setpoint.
  draw("chart-outlet", (d) => makeChart("chart-outlet", [
    series("estimated", "rgba(255, 183, 77, 0.6)", { width: 6 }), series("measured", "#4fc3f7"),
    series("planned", "#ce93d8", { dash: [6, 4] }), series("220 °C", "#ef5350", { width: 1 }),
  ], d, "outlet, °C", { plugins: [statusBands(view.periods)] }), outlet);

  // The flow applied follows the setpoint within a scan: drawn first, wide
  // and pale, with the setpoint on it, narrow and stepped, so that both show.
  draw("chart-flow", (d) => makeChart("chart-flow", [
    series("applied", "rgba(79, 195, 247, 0.55)", { width: 6 }),
    series("planned", "#ce93d8", { paths: stepped, dash: [6, 4] }),
    series("setpoint", "#ff9800", { paths: stepped, width: 2 }),
  ], d, "flow, m³/s"), uPlot.join([[s.time, s.flow], planFlows, [q.time, q.setpoint]]));

  draw("chart-sun", (d) => makeChart("chart-sun", [
    series("irradiance", SUN_COLOUR, { scale: "irr" }), series("bias", BIAS_COLOUR, { scale: "bias" }),
  ], d, "", {
    scales: { x: { time: true, range: timeRange }, irr: {}, bias: {} },
    axes: [timeAxis,
           valueAxis("irradiance, W/m²", { scale: "irr", stroke: SUN_COLOUR }),
           valueAxis("bias, W/m²", { scale: "bias", side: 1, stroke: BIAS_COLOUR, grid: { show: false } })],
  }), uPlot.join([[s.time, s.irradiance], [q.time, q.irradiance_bias]]));
}

async function getJson(path) {
  // Asked each time; the answer comes from the browser's cache on a 304.
  const r = await fetch(path, { cache: "no-cache" });
  if (!r.ok) throw new Error(`${path}: ${r.status}`);
  return r.json();
}

async function refresh() {
  try {
    const [s, h, p] = await Promise.all([
      getJson("api/status"), getJson(`api/history?minutes=${view.span}`), getJson("api/plan"),
    ]);
    view.status = s;
    // Before a sample of its own (no PLC yet after a restart), the history
    // read back ends the time axis.
    const last = (t) => (t.length ? t[t.length - 1] : null);
    view.now = s.time ?? Math.max(last(h.samples.time) ?? -Infinity, last(h.periods.time) ?? -Infinity);
    if (!Number.isFinite(view.now)) view.now = null;
    showStatus(s);
    showTrends(h, p);
    view.refreshes++;
    document.body.dataset.refreshes = view.refreshes;
  } catch (e) {
    // The program may be restarting: say so and try again at the next turn.
    pill("plc", "view not answering", "bad");
    console.warn("vantra-control view:", e.message);
  }
}

view.periods = { time: [], status: [] };
view.refresh = refresh;
const spanChoice = document.getElementById("span");
view.span = Number(spanChoice.value);
spanChoice.addEventListener("change", () => {
  view.span = Number(spanChoice.value);
  refresh();
});
window.addEventListener("resize", () => {
  for (const [id, chart] of Object.entries(view.charts)) {
    chart.setSize({ width: Math.max(280, document.getElementById(id).clientWidth), height: CHART_HEIGHT });
  }
});
refresh();
setInterval(refresh, REFRESH_MS);
