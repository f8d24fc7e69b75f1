// Real-browser tests in Debian's headless chromium, driven by playwright-core:
// the Bridge's own status page and the web-app demo (tools/webapp-demo) against
// the real program, started in a temporary configuration folder on a free port.
//
//   node tests/browser/bridge.test.mjs            (BRIDGE_BIN: the program, default build/bellwick-bridge)
//
// Screenshots go to BROWSER_OUT_DIR (default build/browser-output).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
const BIN = process.env.BRIDGE_BIN || path.join(root, "build", "bellwick-bridge");
const OUT = process.env.BROWSER_OUT_DIR || path.join(root, "build", "browser-output");
const DEMO_DIR = path.join(root, "tools", "webapp-demo");
const CHROMIUM = "/usr/bin/chromium";
const MIDI_CABLE = process.env.MIDI_CABLE_BIN || path.join(root, "build", "midi-cable");
const HOSTILE = "<img src=x onerror=alert(1)>";

// ---- Helpers ---------------------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One HTTP exchange with the Bridge (Node's client: it may send any Origin).
async function call(port, method, pathname, { body, origin, token } = {}) {
  const headers = {};
  if (origin) headers.Origin = origin;
  if (token) headers.Authorization = "Bearer " + token;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const r = await fetch(`http://127.0.0.1:${port}${pathname}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return { status: r.status, headers: r.headers, json: text ? JSON.parse(text) : null };
}

// The real program with its own configuration folder.
async function startBridge(config, env = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), "bridge-browser-"));
  const dir = path.join(home, "Bellwick", "Bridge");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const port = await freePort();
  writeFileSync(path.join(dir, "config.json"), JSON.stringify({ port, activeAdapter: "mock", ...config }));
  const proc = spawn(BIN, ["-headless"], {
    env: { ...process.env, XDG_CONFIG_HOME: home, ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  proc.stderr.on("data", (d) => { stderr = (stderr + d).slice(-8000); });
  const deadline = Date.now() + 20000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error("bridge exited early: " + stderr);
    try {
      const r = await call(port, "GET", "/v1/health");
      if (r.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error("bridge did not become healthy: " + stderr);
    await sleep(50);
  }
  return {
    port,
    home,
    dir,
    url: `http://127.0.0.1:${port}`,
    async stop() {
      if (proc.exitCode === null) {
        const exited = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await exited;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css" };

// A static file server for the demo page on the loopback address (what
// `python3 -m http.server` does for a developer).
async function serveDemo() {
  const port = await freePort();
  const server = createServer((req, res) => {
    const name = new URL(req.url, "http://x").pathname.replace(/^\/+/, "") || "index.html";
    const file = path.join(DEMO_DIR, path.normalize(name));
    if (!file.startsWith(DEMO_DIR + path.sep) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  return { port, close: () => new Promise((r) => server.close(r)) };
}

async function pendingFor(bridge, name) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const st = (await call(bridge.port, "GET", "/internal/status")).json;
    const p = st.pending.find((x) => x.name === name);
    if (p) return p;
    if (Date.now() > deadline) throw new Error("no pending request named " + name);
    await sleep(50);
  }
}

// Pairs from Node (as a web app on origin would) and returns the token.
async function pairFromNode(bridge, origin, name) {
  const begun = await call(bridge.port, "POST", "/v1/pair", { body: { name }, origin });
  assert.equal(begun.status, 200);
  const { pin } = await pendingFor(bridge, name);
  const done = await call(bridge.port, "POST", "/v1/pair/confirm", { body: { pairId: begun.json.pairId, pin }, origin });
  assert.equal(done.status, 200);
  return done.json.token;
}

// Console errors, page errors, CSP violations and dialogs of one page. Chromium
// reports every error answer of a fetch in the console; expected(url) names the
// answers that are part of the test.
function watch(page, expected = () => false) {
  const problems = [];
  page.on("console", (m) => {
    const csp = /Content.Security.Policy/i.test(m.text());
    const expectedAnswer = /^Failed to load resource/.test(m.text()) && expected(m.location().url);
    if (csp || (m.type() === "error" && !expectedAnswer)) problems.push("console: " + m.text() + " " + m.location().url);
  });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("dialog", (d) => {
    problems.push("dialog: " + d.message());
    d.dismiss().catch(() => {});
  });
  return problems;
}

// ---- Shared set-up ---------------------------------------------------------------------------

let context;
let profile;
let demo;
let foreign;
let bridge;

before(async () => {
  mkdirSync(OUT, { recursive: true });
  demo = await serveDemo();
  foreign = await serveDemo();
  const demoOrigin = `http://localhost:${demo.port}`;
  bridge = await startBridge({ allowedOrigins: ["https://app.bellwick.com", demoOrigin] });
  profile = mkdtempSync(path.join(os.tmpdir(), "bridge-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1366, height: 900 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      // The demo is opened as http://localhost:PORT; resolve that name to the IPv4 loopback only.
      "--host-resolver-rules=MAP localhost 127.0.0.1",
    ],
  });
});

after(async () => {
  if (context) await context.close();
  if (bridge) await bridge.stop();
  if (demo) await demo.close();
  if (foreign) await foreign.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// ---- The status page -------------------------------------------------------------------------

test("the status page shows the pending PIN and the decks, with text from outside as text and no CSP violation", async () => {
  const origin = `http://localhost:${demo.port}`;
  const token = await pairFromNode(bridge, origin, "status page helper");
  const begun = await call(bridge.port, "POST", "/v1/pair", { body: { name: HOSTILE }, origin });
  assert.equal(begun.status, 200);
  const { pin } = await pendingFor(bridge, HOSTILE);

  const page = await context.newPage();
  const problems = watch(page);
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  });
  const answer = await page.goto(bridge.url + "/");
  assert.equal(answer.status(), 200);
  assert.match(answer.headers()["content-security-policy"], /^default-src 'none'; script-src 'nonce-[0-9a-f]{64}'/);

  // The newest request's PIN, in large digits; its name shown as text.
  await page.locator("#pairing").waitFor({ state: "visible" });
  assert.equal(await page.locator("#pin").textContent(), pin);
  assert.equal(await page.locator("#pair-name").textContent(), HOSTILE);
  assert.equal(await page.locator("#pair-origin").textContent(), origin);
  assert.equal(await page.locator("img").count(), 0);

  // The decks of the simulator, live: a load through the API shows within a poll.
  await page.locator("#decks .deck").nth(1).waitFor();
  assert.deepEqual(await page.locator("#decks .deck-id").allTextContents(), ["A", "B"]);
  const found = await call(bridge.port, "POST", "/v1/tracks/search", { body: { title: "Lantern Creek" }, origin, token });
  const loaded = await call(bridge.port, "POST", "/v1/decks/load", {
    body: { commandId: "status-load", mapping: found.json.results[0].mapping, deck: "A" }, origin, token,
  });
  assert.equal(loaded.json.status, "ok");
  await page.locator("#decks .deck").first().locator(".track", { hasText: "Lantern Creek — The Tin Pilots" }).waitFor();
  assert.equal(await page.locator("#decks .deck").first().locator(".badge.state").textContent(), "Loaded");
  assert.match(await page.locator("#pill-text").textContent(), /^Connected · Test mode \(no DJ software\)$/);
  assert.equal(await page.locator("#f-paired").textContent(), "1");
  await page.locator("#settings-form").waitFor({ state: "visible" });
  assert.equal(await page.locator("#s-adapter").inputValue(), "mock");
  await page.locator("#setup-note", { hasText: "Nothing to set up for Test mode (no DJ software)." }).waitFor();
  assert.equal(await page.locator("#checklist").isVisible(), false);

  await page.screenshot({ path: path.join(OUT, "status-page.png"), fullPage: true });
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the setup checklist for Mixxx on socket cables installs the mapping, and the form switches to djay at once", async (t) => {
  if (!existsSync(MIDI_CABLE)) {
    t.skip("midi-cable is not built");
    return;
  }
  const scratch = mkdtempSync(path.join(os.tmpdir(), "bridge-setup-"));
  const cables = path.join(scratch, "cables");
  const localAppData = path.join(scratch, "local");
  const home = path.join(scratch, "home");
  for (const d of [cables, localAppData, home]) mkdirSync(d, { recursive: true });
  const cable = spawn(MIDI_CABLE, [cables, "Bellwick"], { stdio: "ignore" });
  let setup;
  try {
    for (let i = 0; i < 200 && !existsSync(path.join(cables, "Bellwick.sock")); i++) await sleep(25);
    assert.ok(existsSync(path.join(cables, "Bellwick.sock")), "the cable is up");
    setup = await startBridge(
      { activeAdapter: "mixxx", mixxx: { portName: "Bellwick", helloTimeoutMs: 300 } },
      { BELLWICK_MIDI_CABLES: cables, LOCALAPPDATA: localAppData, HOME: home },
    );

    const page = await context.newPage();
    const problems = watch(page);
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
    });
    await page.goto(setup.url + "/");

    // MIDI works, the socket cable is there, the port is found, the mapping is missing.
    const rows = page.locator("#checks > li");
    await page.locator('#checks > li[data-id="mapping"]').waitFor();
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.id + ":" + e.className)), [
      "midi-available:check ok", "virtual-cable:check ok", "port:check ok", "mapping:check fail",
    ]);
    assert.equal(await rows.nth(1).locator(".check-label").textContent(), "Socket cable running");
    assert.equal(await rows.nth(2).locator(".check-label").textContent(), "Port “Bellwick” found");
    const mapping = page.locator('#checks > li[data-id="mapping"]');
    assert.equal(await mapping.locator(".check-label").textContent(), "Mixxx mapping installed");
    assert.equal(await mapping.locator(".fix").textContent(), "Click Install mapping, then quit and reopen Mixxx.");
    await page.locator("#ports li", { hasText: "Bellwick" }).waitFor();
    await page.screenshot({ path: path.join(OUT, "setup-checklist-mixxx.png"), fullPage: true });

    // The checklist's button installs the mapping into Mixxx's folder under LOCALAPPDATA.
    await mapping.getByRole("button", { name: "Install mapping" }).click();
    await page.locator("#checklist-result", { hasText: "Restart Mixxx" }).waitFor();
    const controllers = path.join(localAppData, "Mixxx", "controllers");
    assert.ok((await page.locator("#checklist-result").textContent()).includes(controllers));
    assert.ok(existsSync(path.join(controllers, "Bellwick-Bridge.midi.xml")));
    assert.ok(existsSync(path.join(controllers, "Bellwick-Bridge-scripts.js")));
    await page.locator('#checks > li[data-id="mapping"].ok').waitFor();
    await page.locator('#checks > li[data-id="software-restart"]').waitFor();

    // The form: other DJ software over MIDI, djay Pro. It applies at once.
    await page.selectOption("#s-adapter", "midi");
    await page.locator('fieldset[data-for="midi"]').waitFor({ state: "visible" });
    await page.selectOption("#s-midi-software", "djay");
    await page.click("#s-save");
    await page.locator("#s-result", { hasText: "Saved." }).waitFor({ timeout: 20000 });
    await page.locator('#checks > li[data-id="mapping"] .check-label', { hasText: "djay Pro mapping installed" }).waitFor();
    assert.equal(await page.locator('#checks > li[data-id="mapping"]').getAttribute("class"), "check fail");
    const saved = JSON.parse(readFileSync(path.join(setup.dir, "config.json"), "utf8"));
    assert.equal(saved.activeAdapter, "midi");
    assert.equal(saved.midi.software, "djay");
    const st = (await call(setup.port, "GET", "/internal/status")).json;
    assert.equal(st.adapter, "midi");
    await page.screenshot({ path: path.join(OUT, "setup-checklist-djay.png"), fullPage: true });

    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    if (setup) await setup.stop();
    cable.kill("SIGTERM");
    rmSync(scratch, { recursive: true, force: true });
  }
});

// ---- The web-app demo ------------------------------------------------------------------------

test("the demo pairs with the PIN from the status endpoint, follows the event stream and loads and plays a track", async (t) => {
  const page = await context.newPage();
  const problems = watch(page);
  // Every cross-origin request the demo makes is preceded by a CORS preflight.
  const cdp = await context.newCDPSession(page);
  const preflights = [];
  cdp.on("Network.requestWillBeSent", (e) => {
    if (e.request.method === "OPTIONS") preflights.push({ url: e.request.url, headers: e.request.headers });
  });
  await cdp.send("Network.enable");

  await page.goto(`http://localhost:${demo.port}/?bridge=${encodeURIComponent(bridge.url)}`);
  await page.locator("#health", { hasText: "Bridge v" }).waitFor();
  await page.fill("#pair-name", "Browser demo");
  await page.click("#pair-begin");
  await page.locator("#pair-confirm").waitFor({ state: "visible" });
  const { pin } = await pendingFor(bridge, "Browser demo");
  await page.fill("#pair-pin", pin);
  await page.click("#pair-send");
  await page.locator("#paired:visible, #pair-error:not(:empty)").first().waitFor();
  assert.equal(await page.locator("#pair-error").textContent(), "");
  assert.equal(await page.locator("#paired").isVisible(), true);
  const stored = await page.evaluate((b) => localStorage.getItem("bellwick-demo:token:" + b), bridge.url);
  assert.match(stored, /^[0-9a-f]{64}$/);

  // The browser's own EventSource receives the "connected" heartbeat.
  await page.waitForFunction(() => window.bridgeDemo.connected === true);
  await page.locator("#stream", { hasText: "event stream live" }).waitFor();
  await page.locator("[data-deck=B]").waitFor();
  assert.deepEqual(await page.locator(".deck").evaluateAll((els) => els.map((e) => e.dataset.deck)), ["A", "B"]);

  // Search, then load and play the result.
  await page.fill("#q-title", "Harbor");
  await page.click("#search");
  const row = page.locator("#results tr", { hasText: "Harbor Stomp" });
  await row.waitFor();
  await row.getByRole("button", { name: "Load & play" }).click();
  // The Bridge picks a deck that is safe to load (deck A already holds a track from the status-page test).
  const deck = page.locator(".deck", { has: page.locator(".track", { hasText: "Harbor Stomp — Velvet Switchyard" }) });
  await deck.and(page.locator('[data-state="Audible"], [data-state="Playing"]')).waitFor();
  const id = await deck.getAttribute("data-deck");
  await page.waitForFunction((d) => window.bridgeDemo.events.some((e) => e.type === "TRACK_AUDIBLE" && e.deck === d), id);
  const order = await page.evaluate((d) => window.bridgeDemo.events.filter((e) => e.deck === d).map((e) => e.type), id);
  const loadedAt = order.indexOf("TRACK_LOADED");
  assert.ok(loadedAt >= 0, "TRACK_LOADED seen: " + order.join(","));
  assert.ok(order.indexOf("TRACK_STARTED") > loadedAt, "started after loaded: " + order.join(","));
  assert.ok(order.indexOf("TRACK_AUDIBLE") > order.indexOf("TRACK_STARTED"), "audible after started: " + order.join(","));

  // Pause it again from the deck's own button.
  await deck.getByRole("button", { name: "Pause" }).click();
  await page.locator(`[data-deck="${id}"][data-state="Stopped"]`).waitFor();
  await page.waitForFunction((d) => window.bridgeDemo.events.some((e) => e.type === "TRACK_STOPPED" && e.deck === d), id);

  // Continuous play on a small window of two search results.
  await page.fill("#q-title", "");
  await page.click("#search");
  await page.locator("#results tr", { hasText: "Lantern Creek" }).getByRole("button", { name: "+ Window" }).click();
  await page.locator("#results tr", { hasText: "Sawdust Shuffle" }).getByRole("button", { name: "+ Window" }).click();
  assert.equal(await page.locator("#window li").count(), 2);
  await page.click("#cont-start");
  await page.waitForFunction(() => window.bridgeDemo.events.some((e) => e.type === "CONTINUOUS_PLAY_STARTED"));
  await page.locator("#cont-mode", { hasText: "running" }).waitFor();
  await page.locator("#last-result", { hasText: "continuous start: ok" }).waitFor();
  await page.click("#cont-stop");
  await page.locator("#cont-mode", { hasText: "off" }).waitFor();

  await page.screenshot({ path: path.join(OUT, "webapp-demo.png"), fullPage: true });

  // The pairing request, the commands and the ticket all went through CORS preflights.
  const paths = preflights.map((p) => new URL(p.url).pathname);
  for (const p of ["/v1/pair", "/v1/pair/confirm", "/v1/events/ticket", "/v1/decks/load", "/v1/decks/play"]) {
    assert.ok(paths.includes(p), "preflight for " + p + " in " + paths.join(","));
  }
  const loadPreflight = preflights.find((p) => new URL(p.url).pathname === "/v1/decks/load");
  assert.match(loadPreflight.headers["Access-Control-Request-Headers"] || "", /authorization/i);
  t.diagnostic("preflight of /v1/decks/load: " + JSON.stringify(loadPreflight.headers));
  assert.deepEqual(problems, []);
  await page.close();
});

test("a stored token survives a reload and a revoked one sends the demo back to pairing", async () => {
  const page = await context.newPage();
  await page.goto(`http://localhost:${demo.port}/?bridge=${encodeURIComponent(bridge.url)}`);
  await page.waitForFunction(() => window.bridgeDemo.connected === true);
  const token = await page.evaluate((b) => localStorage.getItem("bellwick-demo:token:" + b), bridge.url);
  const revoked = await call(bridge.port, "POST", "/v1/unpair", { body: {}, token });
  assert.deepEqual(revoked.json, { revoked: true });
  await page.reload();
  await page.locator("#pair-start").waitFor({ state: "visible" });
  await page.locator("#pair-error", { hasText: "pair again" }).waitFor();
  assert.equal(await page.evaluate((b) => localStorage.getItem("bellwick-demo:token:" + b), bridge.url), null);
  await page.close();
});

test("a page from an origin that is not allowed cannot pair", async () => {
  const page = await context.newPage();
  const before = (await call(bridge.port, "GET", "/internal/status")).json.pending.length;
  await page.goto(`http://127.0.0.1:${foreign.port}/?bridge=${encodeURIComponent(bridge.url)}`);
  await page.click("#pair-begin");
  await page.locator("#pair-error", { hasText: "cannot reach the Bridge" }).waitFor();
  assert.equal(await page.locator("#pair-confirm").isVisible(), false);
  const after = (await call(bridge.port, "GET", "/internal/status")).json.pending.length;
  assert.equal(after, before);
  await page.close();
});
