// vantra-control's view with the real parts: vantra-plant and vantra-control
// --http on 127.0.0.1, then one of
//   browser     the page in headless Chromium (DevTools protocol): its trends
//               hold data, the values it shows equal /api/status, it reads
//               at 1280x900, no error in the console
//   stale       the plant ended: the page's cards say their age, /metrics
//               leaves the sample out; a restart starts from the logs
//   prometheus  a Prometheus of the test's own scrapes /metrics with the
//               shipped scrape configuration; a query returns the outlet and
//               every query of the shipped Grafana dashboard runs
//   hostile     64 idle connections, a client sending a byte a second and
//               130 sending a request head a byte every 5 s
// and in each, the setpoints go out on time meanwhile
// Everything started here is ended by its process id, also on failure.
// usage: node test_view.mjs CASE CONTROL PLANT SOURCE-DIR NODE-MODULES [SCREENSHOT.png]
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const [which, controlExe, plantExe, sourceDir, nodeModules, screenshot] = process.argv.slice(2).map((a, i) => (i > 0 ? path.resolve(a) : a));
const require = createRequire(path.resolve(nodeModules, "..", "package.json"));
const SPEED = 30; // a 60 s period is 2 s of wall time
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "vantra-view-"));
const children = [];
const started = Date.now();

function say(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

// A child in a process group of its own, so that its helpers (Chromium's)
// end with it.
function start(exe, args, name) {
  const child = spawn(exe, args, { stdio: ["ignore", "pipe", "pipe"], detached: true });
  child.name = name;
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.on("error", (e) => (child.output += `\n${e.message}`));
  children.push(child);
  return child;
}

function stopAll() {
  for (const c of children.reverse()) {
    if (c.exitCode !== null || c.signalCode !== null) continue;
    try {
      process.kill(-c.pid, "SIGTERM");
    } catch {}
  }
}

function killLeft() {
  for (const c of children) {
    if (c.exitCode !== null || c.signalCode !== null) continue;
    try {
      process.kill(-c.pid, "SIGKILL");
    } catch {}
  }
}

async function finish(status) {
  stopAll();
  const deadline = Date.now() + 5000;
  while (Date.now() < deadline && children.some((c) => c.exitCode === null && c.signalCode === null)) {
    await sleep(50);
  }
  killLeft();
  if (status !== 0) {
    for (const c of children) console.log(`---- ${c.name} said:\n${c.output.slice(-3000)}`);
  }
  fs.rmSync(scratch, { recursive: true, force: true });
  process.exit(status);
}

// Ends everything before ctest's timeout would end this script alone.
setTimeout(() => {
  console.log("FAILED: no end within 100 s");
  finish(1);
}, 100000).unref();
process.on("SIGTERM", () => finish(1));
process.on("SIGINT", () => finish(1));
process.on("exit", killLeft);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function check(ok, text) {
  if (!ok) throw new Error(text);
}

async function until(what, seconds, probe) {
  const end = Date.now() + seconds * 1000;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    await sleep(200);
  }
  throw new Error(`${what}: not within ${seconds} s (${last})`);
}

async function lineOf(child, pattern, seconds) {
  return until(`${child.name}'s line ${pattern}`, seconds, () => {
    check(child.exitCode === null, `${child.name} ended: ${child.output}`);
    const m = child.output.match(pattern);
    return m && m[1];
  });
}

async function json(url) {
  const r = await fetch(url, { signal: AbortSignal.timeout(5000) });
  check(r.ok, `${url}: ${r.status}`);
  return r.json();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// vantra-plant and vantra-control on the bundled day; the view's address.
async function startLoop() {
  const example = path.join(sourceDir, "examples", "passing-clouds");
  for (const side of ["plant", "control"]) {
    fs.mkdirSync(path.join(scratch, side));
    for (const f of ["pv.txt", "extinp.txt"]) {
      fs.copyFileSync(path.join(example, f), path.join(scratch, side, f));
    }
  }
  const plant = start(plantExe, ["-C", path.join(scratch, "plant"), "--port", "0", "--speed",
                                 String(SPEED), "--minutes", "60"], "vantra-plant");
  const plantPort = await lineOf(plant, /listening on 127\.0\.0\.1:(\d+)/, 20);
  // Most of the period as the budget: the machine may be busy with other
  // tests. Both end by themselves after the plant's hour (2 minutes).
  const control = start(controlExe, ["-C", path.join(scratch, "control"), "--plant",
                                     `127.0.0.1:${plantPort}`, "--clock", "plant", "--budget", "50",
                                     "--until", "12:00", "--http", "127.0.0.1:0"], "vantra-control");
  const base = await lineOf(control, /the view on (http:\/\/\S+)\//, 20);
  say(`view on ${base}`);
  // Enough to draw: samples, a planned period, a plan.
  const planned = await until("a planned period", 40, async () => {
    const h = await json(`${base}/api/history?minutes=60`);
    const p = await json(`${base}/api/plan`);
    const first = h.periods.status.indexOf("ok");
    return h.samples.time.length >= 6 && first >= 0 && p.outlet.length > 0 && h.periods.time[first];
  });
  return { base, control, planned };
}

// The time of a period concluded after `from`: a page that took long to
// draw on a busy machine may be done before the next period is.
function periodAfter(base, from) {
  return until(`a period after ${from}`, 20, async () => {
    const t = (await json(`${base}/api/status`)).period_time;
    return t > from && t;
  });
}

// The periods concluded after `from` up to `to` (times on the controller's
// clock, from control.log): at least `least`, one a minute, each begun on
// time and with its setpoint written, none late.
function checkPeriods(from, to, least) {
  const lines = fs.readFileSync(path.join(scratch, "control", "control.log"), "utf8")
      .trim().split("\n").map((l) => l.trim().split(/\s+/))
      .filter((f) => Number(f[0]) > from && Number(f[0]) <= to);
  check(lines.length >= least, `only ${lines.length} periods from ${from} to ${to}`);
  for (let i = 0; i < lines.length; i++) {
    const [time, setpoint] = lines[i];
    const status = lines[i][lines[i].length - 1];
    check(status === "ok", `period ${time}: ${status}`);
    check(Number(setpoint) >= 0.002 && Number(setpoint) <= 0.012, `period ${time}: setpoint ${setpoint}`);
    // Begun within a few seconds of its minute (the loop looks at the
    // clock every 20 ms of wall time, 0.6 s of the plant's; 5 s is 170 ms
    // of a machine busy with other tests), none missed.
    check(Number(time) % 60 < 5, `period ${time} begun late`);
    if (i > 0) {
      check(Math.round((Number(time) - Number(lines[i - 1][0])) / 60) === 1,
            `a period missed before ${time}`);
    }
  }
  say(`${lines.length} periods from ${from} to ${to}, each on time with its setpoint`);
}

// ---- the page in Chromium ----------------------------------------------------

class DevTools {
  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.waiting = new Map();
    this.events = [];
    ws.on("message", (data) => {
      const m = JSON.parse(data);
      if (m.id && this.waiting.has(m.id)) {
        const { resolve, reject } = this.waiting.get(m.id);
        this.waiting.delete(m.id);
        if (m.error) reject(new Error(`${m.error.message}`));
        else resolve(m.result);
      } else if (m.method) {
        this.events.push(m);
      }
    });
  }
  send(method, params = {}, sessionId) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params, sessionId }));
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      setTimeout(() => reject(new Error(`${method}: no answer`)), 15000);
    });
  }
}

// Headless Chromium on the view at 1280x900, a control room's screen: the
// page after its first refresh and a way to run script in it.
async function openPage(base, profile = "chromium") {
  const chromium = start("chromium", [
    "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
    "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
    `--user-data-dir=${path.join(scratch, profile)}`, "--window-size=1280,900", "about:blank",
  ], profile);
  const endpoint = await lineOf(chromium, /DevTools listening on (ws:\/\/\S+)/, 30);
  const WebSocket = require("ws");
  const ws = new WebSocket(endpoint);
  await new Promise((resolve, reject) => {
    ws.on("open", resolve);
    ws.on("error", reject);
  });
  const cdp = new DevTools(ws);
  const { targetId } = await cdp.send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await cdp.send("Target.attachToTarget", { targetId, flatten: true });
  const page = (method, params) => cdp.send(method, params, sessionId);
  await page("Runtime.enable");
  await page("Log.enable");
  await page("Page.enable");
  await page("Emulation.setDeviceMetricsOverride",
             { width: 1280, height: 900, deviceScaleFactor: 1, mobile: false });
  await page("Page.navigate", { url: `${base}/` });
  const evaluate = async (expression) => {
    const r = await page("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    check(!r.exceptionDetails, `${expression}: ${JSON.stringify(r.exceptionDetails)}`);
    return r.result.value;
  };
  await until("the page's first refresh", 20,
              () => evaluate("Number(document.body.dataset.refreshes || 0) >= 1"));
  say("page drawn");
  const shoot = async (file) => {
    const { data } = await page("Page.captureScreenshot", { format: "png" });
    fs.writeFileSync(file, Buffer.from(data, "base64"));
    say(`screenshot in ${file}`);
  };
  return { ws, cdp, page, evaluate, shoot };
}

// How a newcomer reads the page at 1280x900: the messages on the screen,
// the recent past filling the trends with a bounded look-ahead, the setpoint
// drawn over the flow applied, the sun's two series told apart on axes
// named with their units, every message with its time.
async function checkReadable(evaluate) {
  const r = await evaluate(`(() => {
      const box = document.getElementById("messages").getBoundingClientRect();
      const charts = Object.fromEntries(Object.entries(vantraView.charts).map(([id, u]) => [id, {
        min: u.scales.x.min, max: u.scales.x.max,
        series: u.series.map((s) => ({ label: s.label, stroke: typeof s.stroke === "function" ? s.stroke(u, 1) : s.stroke })),
        axes: u.axes.slice(1).map((a) => a.label || ""),
      }]));
      return { top: box.top, height: innerHeight, now: vantraView.status.time, charts,
               messages: [...document.querySelectorAll("#messages li")].map((li) => li.textContent) };
    })()`);
  check(r.top + 40 <= r.height, `the messages start at ${r.top} px of ${r.height}`);
  for (const [id, c] of Object.entries(r.charts)) {
    const ahead = c.max - r.now, past = r.now - c.min;
    check(ahead > 0 && ahead <= 1800 && past >= 2 * ahead,
          `${id} runs from ${past} s before now to ${ahead} s after it`);
    check(c.axes.every((a) => a.length > 0), `${id} has an axis without a name: ${JSON.stringify(c.axes)}`);
  }
  const flow = r.charts["chart-flow"].series.map((s) => s.label);
  check(flow.indexOf("setpoint") > flow.indexOf("applied"), `the flow chart draws ${flow.join(", ")}`);
  const rgb = (c) => {
    const m = /^#(..)(..)(..)$/.exec(c);
    return m ? m.slice(1).map((h) => parseInt(h, 16)) : null;
  };
  const [sun, bias] = r.charts["chart-sun"].series.slice(1).map((s) => rgb(s.stroke));
  check(sun && bias && Math.hypot(...sun.map((v, i) => v - bias[i])) > 150,
        `irradiance ${sun} and bias ${bias} look alike`);
  for (const m of r.messages) check(!m.startsWith("--:--:--"), `a message without its time: ${m}`);
  say("readable at 1280x900");
}

async function browserCase() {
  const { base, planned } = await startLoop();
  const { ws, cdp, evaluate, shoot } = await openPage(base);
  // The values shown against /api/status read at the same time of the
  // controller's clock (the page refreshes itself; try a few times).
  let compared = false;
  for (let attempt = 0; attempt < 10 && !compared; attempt++) {
    const shown = await evaluate(`(async () => {
        await vantraView.refresh();
        return { time: vantraView.status.time, plc: document.getElementById("plc").textContent,
                 alarms: Number(document.getElementById("alarms").dataset.count),
                 alarmsOn: vantraView.status.alarms.filter((a) => a.on).length,
                 messages: document.querySelectorAll("#messages li").length,
                 messagesGot: vantraView.status.messages.length,
                 fields: [...document.querySelectorAll("[data-field]")].map((e) =>
                   ({ field: e.dataset.field, value: e.dataset.value, text: e.textContent,
                      digits: Number(e.dataset.digits) })) };
      })()`);
    const status = await json(`${base}/api/status`);
    if (status.time !== shown.time) continue;
    const fields = shown.fields.map((f) => f.field);
    for (const f of ["outlet", "outlet_estimated", "setpoint", "flow_applied", "irradiance_bias", "fit_rms"]) {
      check(fields.includes(f), `the page does not show ${f}`);
    }
    for (const f of shown.fields) {
      const v = status[f.field];
      check(v !== undefined, `/api/status has no ${f.field}`);
      check(v === null ? f.value === "null" : Number(f.value) === v,
            `${f.field}: the page holds ${f.value}, /api/status says ${v}`);
      const text = v === null ? "–" : v.toFixed(f.digits);
      check(f.text === text, `${f.field}: the page shows ${f.text}, /api/status says ${text}`);
    }
    check(status.outlet !== null && status.setpoint !== null, "no outlet or setpoint to compare");
    check(shown.plc === status.says.plc, `the page says ${shown.plc}, /api/status ${status.says.plc}`);
    // Every alarm on and every message kept, of the status the page drew.
    check(shown.alarms === shown.alarmsOn, `the page shows ${shown.alarms} of ${shown.alarmsOn} alarms`);
    check(shown.messages === shown.messagesGot,
          `the page lists ${shown.messages} of ${shown.messagesGot} messages`);
    compared = true;
  }
  check(compared, "the page and /api/status never showed the same time");
  say("values equal /api/status");

  await sleep(3500); // one more refresh, the plan joined to the trend
  await checkReadable(evaluate);
  if (screenshot) {
    // For the guide: 20 minutes of the plant's trends (40 s here).
    await until("20 minutes of trends", 60, async () => (await json(`${base}/api/status`)).time >= 40800);
    await sleep(3500);
    await checkReadable(evaluate);
    await shoot(screenshot);
  }
  const errors = cdp.events.filter((e) =>
    (e.method === "Runtime.consoleAPICalled" && ["error", "warning", "assert"].includes(e.params.type)) ||
    e.method === "Runtime.exceptionThrown" ||
    (e.method === "Log.entryAdded" && ["error", "warning"].includes(e.params.entry.level)));
  check(errors.length === 0, `the console shows:\n${JSON.stringify(errors, null, 1)}`);
  check((await evaluate("vantraView.errors.length")) === 0, "the page caught errors");
  ws.close();
  checkPeriods(planned, await periodAfter(base, planned), 1);
}

// ---- the PLC gone, then a restart -----------------------------------------------

// The plant ended under a running controller: the cards say the age of what
// they show and /metrics no longer gives the sample as now; then a restart
// of the controller starts its view from the logs.
async function staleCase() {
  const { base, control } = await startLoop();
  const { ws, evaluate, shoot } = await openPage(base);
  const plant = children.find((c) => c.name === "vantra-plant");
  // A few periods in the logs first.
  const samples = await until("four periods", 40, async () => {
    const h = await json(`${base}/api/history?minutes=60`);
    return h.periods.time.length >= 4 && h.samples.time.length;
  });
  process.kill(-plant.pid, "SIGTERM");
  await until("the PLC gone", 20, async () => !(await json(`${base}/api/status`)).plc_connected);
  const cards = await until("the cards' ages", 20, () => evaluate(`(async () => {
      await vantraView.refresh();
      const c = [...document.querySelectorAll("[data-since='sample_time']")];
      return c.every((e) => /ago$/.test(e.textContent) && e.parentElement.classList.contains("stale")) &&
             c.map((e) => e.parentElement.innerText.split("\\n").join(" "));
    })()`));
  say(`the PLC gone: ${cards.join(" | ")}`);
  const metrics = await (await fetch(`${base}/metrics`)).text();
  check(!/^vantra_control_outlet_celsius /m.test(metrics), "the outlet is still exported");
  const stamp = Number(/^vantra_control_last_sample_timestamp_seconds (\S+)$/m.exec(metrics)?.[1]);
  check(stamp > Date.now() / 1000 - 120 && stamp <= Date.now() / 1000 + 1, `last sample at ${stamp}`);
  check(/^vantra_control_plc_up 0$/m.test(metrics), "plc_up is not 0");
  if (screenshot) {
    // A period or two later: the ages have grown.
    await sleep(4000);
    await evaluate("vantraView.refresh()");
    await shoot(screenshot.replace(/\.png$/, "-plc-gone.png"));
  }
  ws.close();

  // The same folder again, the PLC still gone: the trends are there at once.
  process.kill(-control.pid, "SIGTERM");
  await until("vantra-control ended", 20, () => control.exitCode !== null || control.signalCode !== null);
  const again = start(controlExe, ["-C", path.join(scratch, "control"), "--plant", "127.0.0.1:1",
                                   "--clock", "plant", "--http", "127.0.0.1:0"], "vantra-control again");
  const base2 = await lineOf(again, /the view on (http:\/\/\S+)\//, 20);
  const h = await until("the history read back", 20, async () => {
    const got = await json(`${base2}/api/history?minutes=60`);
    return got.samples.time.length > 0 && got;
  });
  check(h.samples.time.length >= samples, `${h.samples.time.length} samples after the restart, ${samples} before`);
  check(h.periods.time.length >= 3, `${h.periods.time.length} periods after the restart`);
  for (let k = 1; k < h.samples.time.length; k++) {
    check(h.samples.time[k] > h.samples.time[k - 1], `sample times not increasing at ${k}`);
  }
  say(`after the restart: ${h.samples.time.length} samples, ${h.periods.time.length} periods`);
  if (screenshot) {
    const restarted = await openPage(base2, "chromium-again");
    await restarted.shoot(screenshot.replace(/\.png$/, "-restarted.png"));
    restarted.ws.close();
  }
}

// ---- Prometheus ----------------------------------------------------------------

async function prometheusCase() {
  const { base, planned } = await startLoop();
  const target = new URL(base).host;
  const shipped = fs.readFileSync(path.join(sourceDir, "examples/monitoring/prometheus.yml"), "utf8");
  check(shipped.includes('"127.0.0.1:8080"'), "the shipped configuration's target moved");
  const config = shipped.replace('"127.0.0.1:8080"', `"${target}"`).replace(/15s/g, "1s");
  fs.writeFileSync(path.join(scratch, "prometheus.yml"), config);
  const port = await freePort();
  start("prometheus", [`--config.file=${path.join(scratch, "prometheus.yml")}`,
                       `--storage.tsdb.path=${path.join(scratch, "tsdb")}`,
                       `--web.listen-address=127.0.0.1:${port}`, "--log.level=warn"], "prometheus");
  const api = `http://127.0.0.1:${port}`;
  await until("Prometheus ready", 30, async () => (await fetch(`${api}/-/ready`)).ok);
  const query = async (q) => {
    const r = await json(`${api}/api/v1/query?query=${encodeURIComponent(q)}`);
    check(r.status === "success", `${q}: ${JSON.stringify(r)}`);
    return r.data.result;
  };
  const outlet = await until("the outlet in Prometheus", 30, async () => {
    const r = await query('vantra_control_outlet_celsius{job="vantra-control",loop="loop-1"}');
    return r.length === 1 && Number(r[0].value[1]);
  });
  check(outlet > 150 && outlet < 300, `the outlet scraped is ${outlet} °C`);
  say(`Prometheus has the outlet: ${outlet} °C`);
  const up = await query('up{job="vantra-control"}');
  check(up.length === 1 && up[0].value[1] === "1", `up: ${JSON.stringify(up)}`);
  const plc = await query("vantra_control_plc_up");
  check(plc.length === 1 && plc[0].value[1] === "1", `plc_up: ${JSON.stringify(plc)}`);
  const writes = await query("vantra_control_setpoint_writes_total");
  check(writes.length === 1 && Number(writes[0].value[1]) >= 1, `writes: ${JSON.stringify(writes)}`);
  // Every query of the shipped dashboard runs.
  const dashboard = JSON.parse(fs.readFileSync(
      path.join(sourceDir, "examples/monitoring/grafana-dashboard.json"), "utf8"));
  let n = 0;
  for (const panel of dashboard.panels) {
    for (const t of panel.targets) {
      await query(t.expr);
      n++;
    }
  }
  say(`the dashboard's ${n} queries run`);
  checkPeriods(planned, await periodAfter(base, planned), 1);
}

// ---- hostile clients -----------------------------------------------------------

async function hostileCase() {
  const { base, control } = await startLoop();
  const { hostname, port } = new URL(base);
  const from = (await json(`${base}/api/status`)).period_time;
  // 64 that connect and say nothing (opened again when the server drops
  // them), one that sends its request a byte a second.
  let stopping = false;
  const idle = new Set();
  const open = () => {
    if (stopping) return;
    const s = net.connect(Number(port), hostname);
    s.on("error", () => {});
    s.on("close", () => {
      idle.delete(s);
      setTimeout(open, 100);
    });
    idle.add(s);
  };
  for (let k = 0; k < 64; k++) open();
  // 130 trickling heads that never end, a byte every 5 s, opened again when
  // dropped.
  const trickling = new Set();
  const trickle = () => {
    if (stopping) return;
    const s = net.connect(Number(port), hostname);
    s.on("error", () => {});
    s.on("connect", () => s.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "));
    s.on("close", () => {
      trickling.delete(s);
      setTimeout(trickle, 100);
    });
    trickling.add(s);
  };
  for (let k = 0; k < 130; k++) trickle();
  const trickles = setInterval(() => {
    for (const s of trickling) if (s.writable) s.write("a");
  }, 5000);
  const slow = net.connect(Number(port), hostname);
  slow.on("error", () => {});
  const request = "GET /api/status HTTP/1.1\r\nHost: x\r\nUser-Agent: a-very-slow-client\r\n\r\n";
  let sent = 0;
  const drip = setInterval(() => slow.write(request[sent++ % request.length]), 1000);
  await sleep(500);
  say(`${idle.size} idle connections, a slow one, ${trickling.size} trickling heads`);
  // Six periods under siege; the view still answers in between.
  const wall = (6 * 60 * 1000) / SPEED;
  const end = Date.now() + wall;
  while (Date.now() < end) {
    await sleep(1000);
    check(control.exitCode === null, "vantra-control ended");
    check((await json(`${base}/api/status`)).plc_connected, "the view stopped answering");
    const page = await fetch(`${base}/`, { signal: AbortSignal.timeout(5000) });
    check(page.ok && (await page.text()).includes("vantra-control"), "the page was not served");
  }
  const to = (await json(`${base}/api/status`)).period_time;
  stopping = true;
  clearInterval(drip);
  clearInterval(trickles);
  slow.destroy();
  for (const s of idle) s.destroy();
  for (const s of trickling) s.destroy();
  checkPeriods(from, to, 5);
}

// A program this case needs that is not installed: skipped (77).
function missing(program) {
  return !process.env.PATH.split(":").some((d) => fs.existsSync(path.join(d, program)));
}

const cases = { browser: browserCase, stale: staleCase, prometheus: prometheusCase, hostile: hostileCase };
const needs = { browser: "chromium", stale: "chromium", prometheus: "prometheus" };
if (needs[which] && missing(needs[which])) {
  console.log(`${needs[which]} is not installed: skipped`);
  fs.rmSync(scratch, { recursive: true, force: true });
  process.exit(77);
}
try {
  check(cases[which], `unknown case ${which}`);
  await cases[which]();
  say("passed");
  await finish(0);
} catch (e) {
  console.log(`FAILED: ${e.message}`);
  await finish(1);
}
