// The clipboard of a VNC desktop in the session view: headless Chromium,
// allowed to use the clipboard, against a real kiv serve and an Xvnc of this
// file's own (viewers of one Xvnc share its clipboard), read and set with
// xclip. Copy in the page and paste on the desktop, copy on the desktop and
// paste in the page; with KIV_CLIPBOARD=false, neither, and the desktop's
// text is nowhere in what the server sends the page or records. Small VNC
// servers of the tests' own stand for hostile targets: one that hides cut
// texts where the server's filter and the page's viewer could read pixels of
// different sizes, one that copies thousands of texts at once.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { apiCall, launchBrowser, openPage, ownXvnc, signInByAPI, startServer, waitFor } from "./harness.mjs";

const PASSWORD = "phrase-de-passe-solide";

let browser;
let dir;
let desktop; // {port, display, stop}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "kiv-web-clip-"));
  desktop = ownXvnc();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  desktop?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const xenv = () => ({ PATH: "/usr/bin:/bin", DISPLAY: ":" + desktop.display });

function targetClipboard() {
  try {
    return execFileSync("xclip", ["-o", "-selection", "clipboard", "-t", "UTF8_STRING"], { env: xenv(), encoding: "utf8", timeout: 10_000 });
  } catch {
    return "";
  }
}

// xclip stays behind as the selection's owner: it gets no pipe of ours.
function setTargetClipboard(text) {
  const file = path.join(dir, "clip.txt");
  fs.writeFileSync(file, text);
  execFileSync("sh", ["-c", `xclip -i -selection clipboard < '${file}' >/dev/null 2>&1`], { env: xenv() });
}

// A signed-in page allowed to use the clipboard, the desktop (the shared Xvnc
// unless port says otherwise) open in it, init run in the page before its own
// scripts; received collects the payloads of the desktop's WebSocket as they
// come.
async function openDesktop(server, { port = desktop.port, init } = {}) {
  const { page, context, problems } = await openPage(browser);
  if (init) await context.addInitScript(init);
  const received = [];
  page.on("websocket", (ws) => {
    if (new URL(ws.url()).pathname.endsWith("/vnc")) ws.on("framereceived", ({ payload }) => received.push(Buffer.from(payload)));
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  await signInByAPI(context, server.url, "root", PASSWORD);
  await page.goto(server.url);
  await page.locator("#panel-targets").waitFor();
  await apiCall(page, "POST", "/api/admin/targets", {
    name: "bureau partagé", protocol: "vnc", host: "127.0.0.1", port, auth_method: "none",
  });
  await page.reload();
  const card = page.locator(".target-card").filter({ has: page.locator(".card-name", { hasText: /^bureau partagé$/ }) });
  await card.getByRole("button", { name: "Ouvrir le bureau" }).click();
  await page.waitForFunction(() => {
    const canvas = document.querySelector("#session-panes .pane.active .desk-screen canvas");
    return document.querySelector('#session-tabs .session-tab.active .dot[data-mode="on"]') && canvas && canvas.width > 0;
  }, null, { timeout: 20_000 });
  await page.locator("#session-panes .pane.active .desk-screen canvas").click();
  return { page, context, problems, received };
}

// The RFB stream of a session's desktop recording, from the ServerInit on.
async function recordedStream(page, id) {
  const res = await page.request.get(new URL(`/api/admin/recordings/${id}/vnc`, page.url()).href);
  assert.equal(res.status(), 200);
  const data = await res.body();
  let off = data.indexOf("\n", 8) + 1;
  const frames = [];
  while (off + 8 <= data.length) {
    const length = data.readUInt32BE(off + 4);
    frames.push(data.subarray(off + 8, off + 8 + length));
    off += 8 + length;
  }
  return Buffer.concat(frames);
}

// Leaves the desktop: its session ends as the browser's leaving, and its
// recorded stream is returned.
async function leaveDesktop(page, server) {
  await page.goto(server.url + "/healthz");
  let session;
  // The session's row ends before its recording is closed: complete once
  // its size is written.
  await waitFor(async () => {
    [session] = await apiCall(page, "GET", "/api/admin/access-sessions");
    return session?.ended_at && session.recording_size > 0;
  }, "la fin de la session et de son enregistrement");
  assert.equal(session.end_reason, "navigateur déconnecté");
  return recordedStream(page, session.id);
}

// The colour of a pixel of the desktop as the page draws it.
const pixelAt = (page, x, y) => page.evaluate(([px, py]) => {
  const canvas = document.querySelector("#session-panes .pane.active .desk-screen canvas");
  return Array.from(canvas.getContext("2d").getImageData(px, py, 1, 1).data.slice(0, 3));
}, [x, y]);

const pageClipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
const copyInPage = (page, text) => page.evaluate((t) => navigator.clipboard.writeText(t), text);

test("le presse-papiers passe dans les deux sens entre la page et un bureau VNC", async () => {
  const server = await startServer();
  await server.addUser("root", PASSWORD, { admin: true });
  const { page, context, problems } = await openDesktop(server);
  try {
    const long = Array.from({ length: 100_000 }, (_, i) => (i % 10 ? String.fromCharCode(97 + (i % 26)) : "€")).join("");
    for (const text of ["é€ copié sur le bureau", long]) {
      setTargetClipboard(text);
      await waitFor(async () => (await pageClipboard(page)) === text, `le texte du bureau dans la page (${text.length})`);
    }
    for (const text of ["é€ copié dans la page", "x" + long]) {
      await copyInPage(page, text);
      await page.keyboard.press("Control+V");
      await waitFor(() => targetClipboard() === text, `le texte de la page sur le bureau (${text.length})`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await server.stop();
  }
});

test("avec KIV_CLIPBOARD=false, rien ne passe dans un sens ni dans l'autre", async () => {
  const server = await startServer({ env: { KIV_CLIPBOARD: "false" } });
  await server.addUser("root", PASSWORD, { admin: true });
  // A red window on the desktop shows that its updates reach the page.
  const xterm = spawn("xterm", ["-bg", "red", "-geometry", "20x5+0+0"], { env: xenv(), stdio: "ignore" });
  const { page, context, problems, received } = await openDesktop(server);
  try {
    await waitFor(async () => (await pixelAt(page, 4, 4)).join() === "255,0,0", "la fenêtre rouge du bureau dans la page");
    const secret = "secret-du-bureau-" + Date.now();
    await copyInPage(page, "de la page");
    setTargetClipboard(secret);
    await page.keyboard.press("Control+V");
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(targetClipboard(), secret);
    assert.equal(await pageClipboard(page), "de la page");
    assert.deepEqual(problems, []);

    // Off the desktop: the session ends and its recording is complete.
    const recorded = await leaveDesktop(page, server);
    const wire = Buffer.concat(received);
    assert.equal(wire.includes(secret), false, "le texte du bureau est arrivé dans la page");
    assert.equal(recorded.includes(secret), false, "le texte du bureau est dans l'enregistrement");
    // After the server's opening, the page got what was recorded (the last
    // messages may have been recorded as the page left).
    const opening = 12 + 2 + 4;
    assert.ok(wire.length > opening);
    assert.ok(recorded.subarray(0, wire.length - opening).equals(wire.subarray(opening)));
  } finally {
    xterm.kill();
    await context.close();
    await server.stop();
  }
});

const u16 = (v) => Buffer.from([v >> 8, v & 0xff]);
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v >>> 0); return b; };
const bytes = (...v) => Buffer.from(v);
const serverCutText = (text) => Buffer.concat([bytes(3, 0, 0, 0), u32(Buffer.byteLength(text)), Buffer.from(text)]);
const update = (...rects) => Buffer.concat([bytes(0, 0), u16(rects.length), ...rects]);
const rect = (w, h, encoding, data) => Buffer.concat([u16(0), u16(0), u16(w), u16(h), u32(encoding), data]);
// A ServerFence whose payload of n bytes covers what follows for a reader
// that got out of step.
const fence = (n) => Buffer.concat([bytes(248, 0, 0, 0), u32(0), bytes(n)]);

// A VNC server of the test's own, without password, for a desktop of 64 × 64
// at 32 bits per pixel named name: it sends opening right after its
// ServerInit, then formatted once the page has sent its pixel format.
function scriptedTarget({ name, opening, formatted }) {
  const serverInit = Buffer.concat([u16(64), u16(64), bytes(32, 24, 0, 1), u16(255), u16(255), u16(255),
    bytes(16, 8, 0, 0, 0, 0), u32(Buffer.byteLength(name)), Buffer.from(name)]);
  const server = net.createServer((sock) => {
    sock.on("error", () => {});
    sock.write("RFB 003.008\n");
    let got = 0;
    let stage = 0;
    sock.on("data", (data) => {
      got += data.length;
      // The version, the security type, the ClientInit, the page's pixel format.
      const ends = [12, 13, 14, 34];
      const answers = [bytes(1, 1), u32(0), Buffer.concat([serverInit, opening]), formatted];
      while (stage < ends.length && got >= ends[stage]) sock.write(answers[stage++]);
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// A target that tries to slip cut texts past the server's filter. Its desktop
// is named "Intel(r) AMT KVM": the page's viewer then reads raw pixels in one
// byte (and asks for 8 bits per pixel), cursor and RRE pixels in four. Right
// after its ServerInit, before the page's pixel format can reach it, raw
// pixels hide a cut text from a reader of four-byte pixels (its ServerInit
// says 32 bits); once the page has asked for its format, a cursor and an RRE
// rectangle hide one each from a reader of one-byte pixels. Then it paints
// the top left corner red.
function hostileTarget(secrets) {
  const raw = (secret) => {
    const text = serverCutText(secret);
    const width = Math.ceil(text.length / 3);
    return Buffer.concat([update(rect(width, 1, 0, Buffer.alloc(width))), text, Buffer.alloc(3 * width - text.length, 2)]);
  };
  const cursor = (secret) => {
    const text = serverCutText(secret);
    return Buffer.concat([update(rect(3, 1, -239, Buffer.alloc(3 + 1))), fence(text.length), text]);
  };
  const rre = (secret) => {
    const text = serverCutText(secret);
    return Buffer.concat([update(rect(8, 8, 2, Buffer.concat([u32(2), Buffer.alloc(1 + 2 * 9)]))), fence(text.length), text]);
  };
  const red = update(rect(8, 8, 0, Buffer.alloc(64, 0x03)));
  return scriptedTarget({
    name: "Intel(r) AMT KVM",
    opening: raw(secrets[0]),
    formatted: Buffer.concat([cursor(secrets[1]), rre(secrets[2]), red]),
  });
}

test("avec KIV_CLIPBOARD=false, une cible VNC hostile ne fait passer aucun texte par l'écart entre tailles de pixels", async () => {
  const secrets = ["brut", "curseur", "rre"].map((kind) => `secret-${kind}-${Date.now()}`);
  const target = await hostileTarget(secrets);
  const server = await startServer({ env: { KIV_CLIPBOARD: "false" } });
  await server.addUser("root", PASSWORD, { admin: true });
  const { page, context, problems, received } = await openDesktop(server, { port: target.address().port });
  try {
    await waitFor(async () => (await pixelAt(page, 4, 4)).join() === "255,0,0", "le coin rouge du bureau dans la page");
    const recorded = await leaveDesktop(page, server);
    const wire = Buffer.concat(received);
    for (const secret of secrets) {
      assert.equal(wire.includes(secret), false, `${secret} est arrivé dans la page`);
      assert.equal(recorded.includes(secret), false, `${secret} est dans l'enregistrement`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await server.stop();
    target.close();
  }
});

// A target that copies thousands of texts at once: the page writes the
// browser's clipboard at most once per interval, and the last text wins.
test("un flot de textes copiés sur le bureau n'écrit le presse-papiers du navigateur que par intervalles", async () => {
  const texts = Array.from({ length: 20_000 }, (_, i) => `texte-copie-${i}`);
  const target = await scriptedTarget({ name: "inondation", opening: Buffer.alloc(0), formatted: Buffer.concat(texts.map(serverCutText)) });
  const server = await startServer();
  await server.addUser("root", PASSWORD, { admin: true });
  // Every write of the browser's clipboard, with its time.
  const init = () => {
    window.kivWrites = [];
    const write = navigator.clipboard.writeText.bind(navigator.clipboard);
    navigator.clipboard.writeText = (text) => {
      window.kivWrites.push(performance.now());
      return write(text);
    };
  };
  const { page, context, problems } = await openDesktop(server, { port: target.address().port, init });
  try {
    const last = texts[texts.length - 1];
    await waitFor(async () => (await pageClipboard(page)) === last, "le dernier texte copié dans la page");
    const writes = await page.evaluate(() => window.kivWrites);
    assert.ok(writes.length >= 1 && writes.length <= texts.length / 100, `${writes.length} écritures du presse-papiers`);
    for (let i = 1; i < writes.length; i++) assert.ok(writes[i] - writes[i - 1] >= 150, `écritures à ${writes[i] - writes[i - 1]} ms d'écart`);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await server.stop();
    target.close();
  }
});
