// Browser-test harness: a real `kiv serve` on its own PostgreSQL database and
// headless Chromium driven by playwright-core. Whatever is missing (server
// binary, database, browser) fails the run loudly; nothing is skipped.
import { spawn, execFile, execFileSync } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

const run = promisify(execFile);
export const artefacts = new URL("../artefacts/web/", import.meta.url).pathname;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} manquant : les tests navigateur ont besoin d'un vrai serveur (lancer scripts/test)`);
  return value;
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A busy machine can slow the sanitized server's start many times over: the
// wait is generous, and says now and then what the program last wrote.
const reportEvery = 30_000;

// waitHealthy waits until url answers /healthz; child is the program that
// should serve it (what names it in messages), log() what it has written.
export async function waitHealthy(url, child, log, { what = "kiv serve", limit = 180_000 } = {}) {
  const start = Date.now();
  const waited = () => `${Math.round((Date.now() - start) / 1000)} s`;
  let report = start + reportEvery;
  while (Date.now() - start < limit) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`${what} s'est arrêté (${child.signalCode ?? "code " + child.exitCode}) :\n${log()}`);
    }
    try {
      const res = await fetch(url + "/healthz");
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() >= report) {
      const last = log().trimEnd().split("\n").pop() || "(rien encore)";
      process.stderr.write(`${what} ne répond pas encore sur ${url} après ${waited()} ; dernière ligne : ${last}\n`);
      report += reportEvery;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${what} ne répond pas sur ${url} après ${waited()} :\n${log()}`);
}

// addUser runs `kiv user add` with the server's settings (env), the password
// typed on its input.
export async function addUser(kiv, env, name, password, { admin = false } = {}) {
  const args = ["user", "add", name, ...(admin ? ["--admin"] : [])];
  const proc = spawn(kiv, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  proc.stderr.on("data", (d) => (out += d));
  proc.stdin.end(password + "\n");
  const code = await new Promise((resolve) => proc.on("close", resolve));
  if (code !== 0) throw new Error(`kiv ${args.join(" ")} : code ${code}\n${out}`);
}

// startServer runs `kiv serve` on loopback over plain HTTP against a fresh
// database made on the test PostgreSQL server; env adds KIV_ variables.
export async function startServer({ env: extra = {} } = {}) {
  const kiv = required("KIV_TEST_KIV_BIN");
  const adminURL = required("KIV_TEST_DATABASE_URL");
  const dbName = "kiv_web_" + randomBytes(6).toString("hex");
  await run("psql", [adminURL, "-v", "ON_ERROR_STOP=1", "-q", "-c", `CREATE DATABASE ${dbName}`]);
  const dbURL = new URL(adminURL);
  dbURL.pathname = "/" + dbName;

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kiv-web-"));
  const envFile = path.join(dir, "kiv.env");
  fs.writeFileSync(envFile, "", { mode: 0o600 });
  const port = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("KIV_")));
  Object.assign(env, {
    KIV_CONFIG: envFile,
    KIV_DATABASE_URL: dbURL.toString(),
    KIV_MASTER_KEY: (await run(kiv, ["keygen"])).stdout.trim(),
    KIV_LISTEN: `127.0.0.1:${port}`,
    KIV_COOKIE_SECURE: "false",
    // Each browser context gets its own client address (X-Forwarded-For), so
    // the per-address sign-in rate limit is not shared by the whole run.
    KIV_TRUST_PROXY: "true",
    KIV_DATA_DIR: path.join(dir, "data"),
  }, extra);

  let output = "";
  const child = spawn(kiv, ["serve"], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitHealthy(url, child, () => output);
  } catch (err) {
    child.kill("SIGKILL");
    throw err;
  }

  return {
    url,
    addUser: (name, password, options) => addUser(kiv, env, name, password, options),
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((resolve) => child.on("close", resolve));
      }
      fs.mkdirSync(artefacts, { recursive: true });
      fs.writeFileSync(path.join(artefacts, "server.log"), output);
      fs.rmSync(dir, { recursive: true, force: true });
      await run("psql", [adminURL, "-q", "-c", `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`]);
    },
  };
}

export async function launchBrowser() {
  const executablePath = process.env.KIV_TEST_CHROMIUM || "/usr/bin/chromium";
  if (!fs.existsSync(executablePath)) throw new Error(`Chromium introuvable : ${executablePath}`);
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

let clients = 0;

// openPage opens a page in a fresh browser context (own cookies, storage and
// client address) and records every console error, uncaught exception and
// Content-Security-Policy violation. The only console errors accepted are the
// browser's own lines for API answers of status 401, which the sign-in
// produces by design (GET /api/me without a session, a wrong password).
export async function openPage(browser, { colorScheme = "dark", viewport = { width: 1280, height: 800 }, deviceScaleFactor = 1 } = {}) {
  clients += 1;
  const context = await browser.newContext({
    colorScheme,
    locale: "fr-FR",
    viewport,
    deviceScaleFactor,
    extraHTTPHeaders: { "X-Forwarded-For": `192.0.2.${clients}` },
  });
  const problems = [];
  await context.exposeBinding("__kivCspViolation", (_source, text) => problems.push("CSP : " + text));
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__kivCspViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  const page = await context.newPage();
  page.on("pageerror", (err) => problems.push("exception : " + err.message));
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const where = msg.location().url || "";
    const expected401 = /status of 401\b/.test(msg.text()) && new URL(where, "http://x/").pathname.startsWith("/api/");
    if (!expected401) problems.push(`console : ${msg.text()} (${where})`);
  });
  return { page, context, problems };
}

export async function screenshot(page, name) {
  fs.mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: path.join(artefacts, name + ".png") });
}

// TOTP code of RFC 6238 (HMAC-SHA1, 6 digits, 30 s) for a base32 secret.
export function totp(secret, step) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of secret.replace(/\s+/g, "").toUpperCase()) {
    const v = alphabet.indexOf(c);
    if (v < 0) throw new Error(`secret base32 invalide : ${secret}`);
    bits += v.toString(2).padStart(5, "0");
  }
  const key = Buffer.alloc(Math.floor(bits.length / 8));
  for (let i = 0; i < key.length; i++) key[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = createHmac("sha1", key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const n = mac.readUInt32BE(offset) & 0x7fffffff;
  return String(n % 1_000_000).padStart(6, "0");
}

export function currentStep() {
  return Math.floor(Date.now() / 1000 / 30);
}

// The OpenSSH test server started by scripts/test (scripts/peers/sshd).
export function sshdPeer() {
  return {
    host: "127.0.0.1",
    port: Number(required("KIV_TEST_SSHD_PORT")),
    user: required("KIV_TEST_SSHD_USER"),
    password: required("KIV_TEST_SSHD_PASSWORD"),
  };
}

const lastSteps = new Map(); // TOTP secret → last time step used

// The server takes a code of the next time step at most: beyond it, wait.
async function unusedStep(secret) {
  const step = Math.max(currentStep(), (lastSteps.get(secret) ?? -1) + 1);
  lastSteps.set(secret, step);
  const wait = (step - 1) * 30_000 - Date.now();
  if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait + 100));
  return step;
}

// signInByAPI signs a browser context in through the API (its cookies serve
// the page afterwards): the password step, then the enrolment of a new TOTP
// secret, or a code of the given secret. Returns the secret.
export async function signInByAPI(context, url, username, password, secret) {
  const post = async (path, data) => {
    const res = await context.request.post(url + path, { data });
    if (!res.ok()) throw new Error(`${path} : ${res.status()} ${await res.text()}`);
    return res.json();
  };
  await post("/api/auth/login", { username, password });
  if (secret) {
    await post("/api/auth/totp/verify", { code: totp(secret, await unusedStep(secret)) });
    return secret;
  }
  const enrolment = await post("/api/auth/totp/enroll", {});
  await post("/api/auth/totp/enroll/confirm", { code: totp(enrolment.secret, await unusedStep(enrolment.secret)) });
  return enrolment.secret;
}

// A page of its own browser context, signed in through the API and on the
// target list; `secret` is the user's TOTP secret when already enrolled (the
// one enrolled now is returned with the page).
export async function signedInPage(browser, url, username, password, { colorScheme = "dark", secret } = {}) {
  const opened = await openPage(browser, { colorScheme });
  opened.secret = await signInByAPI(opened.context, url, username, password, secret);
  await opened.page.goto(url);
  await opened.page.locator("#panel-targets").waitFor();
  return opened;
}

// ---------------------------------------------------------------------------
// The session view, as the tests drive it

// An API call with the cookie of the page's browser context, to the page's server.
export async function apiCall(page, method, path, data) {
  const res = await page.request.fetch(new URL(path, page.url()).href, { method, data });
  if (!res.ok()) throw new Error(`${method} ${path} : ${res.status()} ${await res.text()}`);
  return res.status() === 204 ? undefined : res.json();
}

// An SSH target on the sshd peer, its host key read by the server; extra
// fields (folder, description, access…) are added to the form.
export async function addSSHTarget(page, name, extra = {}) {
  const sshd = sshdPeer();
  const scan = await apiCall(page, "POST", "/api/admin/targets/scan", { host: sshd.host, port: sshd.port, protocol: "ssh" });
  return apiCall(page, "POST", "/api/admin/targets", {
    name,
    protocol: "ssh",
    host: sshd.host,
    port: sshd.port,
    username: sshd.user,
    auth_method: "password",
    secret: sshd.password,
    host_key: scan.host_key,
    ...extra,
  });
}

// Waits until the terminal of the pane at that index shows the text.
// waitFor polls check (which may be async) until it holds.
export async function waitFor(check, what, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`délai dépassé : ${what}`);
}

export async function waitForText(page, index, text, timeout = 20_000) {
  await page.waitForFunction(
    ([i, wanted]) => {
      const pane = document.querySelectorAll("#session-panes .pane")[i];
      const rows = pane && pane.querySelector(".xterm-rows");
      return Boolean(rows) && rows.textContent.replaceAll("\u00a0", " ").includes(wanted);
    },
    [index, text],
    { timeout },
  );
}

// Back to the target list with the sessions open ("Machines"), and to the
// sessions again ("Sessions ouvertes").
export async function goHome(page) {
  await page.getByRole("button", { name: "Machines" }).click();
  await page.locator("#screen-app").waitFor();
}

export async function resumeSessions(page) {
  await page.getByRole("button", { name: /^Sessions ouvertes/ }).click();
  await page.locator("#screen-sessions").waitFor();
}

// Waits until exactly that many sessions are connected.
export async function waitConnected(page, count) {
  await page.waitForFunction(
    (n) => document.querySelectorAll('#session-tabs .dot[data-mode="on"]').length === n,
    count,
    { timeout: 20_000 },
  );
}

// Answers the next prompt or confirmation of the page: false dismisses it,
// true accepts it, a text is typed into a prompt.
export function answerNext(page, answer) {
  return new Promise((resolve) => {
    page.once("dialog", async (dialog) => {
      const seen = { type: dialog.type(), message: dialog.message(), defaultValue: dialog.defaultValue() };
      if (answer === false) await dialog.dismiss();
      else await dialog.accept(answer === true ? undefined : answer);
      resolve(seen);
    });
  });
}

// ---------------------------------------------------------------------------
// Desktops, as the tests watch them

const vncPeer = new URL("../../scripts/peers/vnc", import.meta.url).pathname;

// An Xvnc of the caller's own (scripts/peers/vnc desktop): a shared desktop of
// 1024×768 without authentication, which no other test resizes or draws on.
export function ownXvnc() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kiv-web-xvnc-"));
  const vars = Object.fromEntries(execFileSync(vncPeer, ["desktop", dir], { encoding: "utf8" })
    .trim().split("\n").map((line) => line.split("=")));
  return {
    port: Number(vars.KIV_TEST_VNC_DESKTOP_PORT),
    display: vars.KIV_TEST_VNC_DESKTOP_DISPLAY,
    stop() {
      execFileSync(vncPeer, ["stop", dir]);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// What the page's desktop viewers send and receive on their WebSockets: the
// SetDesktopSize requests (RFB client message 251, one WebSocket message each)
// with the target's id and the size asked, and the times of the messages
// received.
export function watchDesktops(page) {
  const resizes = [];
  const received = [];
  page.on("websocket", (ws) => {
    const match = /\/api\/targets\/(\d+)\/vnc\?/.exec(ws.url());
    if (!match) return;
    const target = Number(match[1]);
    ws.on("framesent", ({ payload }) => {
      if (typeof payload !== "string" && payload[0] === 251) {
        resizes.push({ at: Date.now(), target, w: payload.readUInt16BE(2), h: payload.readUInt16BE(4) });
      }
    });
    ws.on("framereceived", () => received.push({ at: Date.now(), target }));
  });
  return {
    // The requests sent since that time, as "W×H".
    resizes: (since = 0) => resizes.filter((r) => r.at >= since).map((r) => `${r.w}×${r.h}`),
    received: (since = 0) => received.filter((r) => r.at >= since).length,
    // Waits for two quiet seconds, with an answer to the last request if
    // there was one (30 seconds at most): the desktop has settled after its
    // opening or a change of its pane.
    async settle() {
      const from = Date.now();
      const deadline = from + 30_000;
      const quiet = () => {
        const asked = Math.max(0, ...resizes.map((r) => r.at));
        const answered = Math.max(0, ...received.map((r) => r.at));
        return answered >= asked && Date.now() - Math.max(from, answered) >= 2000;
      };
      while (Date.now() < deadline && !quiet()) await new Promise((r) => setTimeout(r, 200));
    },
  };
}

// The size in whole pixels of the active pane's area, and of the desktop its
// viewer shows.
export function paneSize(page) {
  return page.evaluate(() => {
    const box = document.querySelector("#session-panes .pane.active .pane-body").getBoundingClientRect();
    return { w: Math.floor(box.width), h: Math.floor(box.height) };
  });
}

export function desktopSize(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector("#session-panes .pane.active .desk-screen canvas");
    return { w: canvas.width, h: canvas.height };
  });
}

// Frames of a desktop recording: its start (ms since the epoch, to the
// second) and [time in ms since the start, length] of each frame.
export function recordedFrames(stream) {
  const signature = "KIVVNC1\n";
  if (stream.subarray(0, signature.length).toString("latin1") !== signature) throw new Error("enregistrement de bureau invalide");
  const headerEnd = stream.indexOf(0x0a, signature.length);
  const header = JSON.parse(stream.subarray(signature.length, headerEnd).toString("utf8"));
  const frames = [];
  for (let at = headerEnd + 1; at < stream.length;) {
    const time = stream.readUInt32BE(at);
    const length = stream.readUInt32BE(at + 4);
    frames.push([time, length]);
    at += 8 + length;
  }
  return { start: header.timestamp * 1000, frames };
}

// The recording of the last ended session on that target, once written.
export async function endedRecording(page, targetName) {
  let session;
  await waitFor(async () => {
    const list = await apiCall(page, "GET", "/api/admin/access-sessions");
    session = list.find((s) => s.target_name === targetName && s.ended_at && s.recording_size > 0);
    return Boolean(session);
  }, `l'enregistrement de la session sur ${targetName}`);
  const res = await page.request.get(new URL(`/api/admin/recordings/${session.id}/vnc`, page.url()).href);
  if (!res.ok()) throw new Error(`enregistrement ${session.id} : ${res.status()}`);
  return recordedFrames(await res.body());
}

// The frames recorded within [from, to] (ms since the epoch): the header's
// start is cut to the second, so the end of the window is brought one second
// nearer.
export function framesWithin(recording, from, to) {
  return recording.frames.filter(([time]) => recording.start + time > from && recording.start + time < to - 1000);
}
