// The clipboard of a VNC desktop in the session view: headless Chromium,
// allowed to use the clipboard, against a real kiv serve and an Xvnc of this
// file's own (viewers of one Xvnc share its clipboard), read and set with
// xclip. Copy in the page and paste on the desktop, copy on the desktop and
// paste in the page; with KIV_CLIPBOARD=false, neither, and the desktop's
// text is nowhere in what the server sends the page or records.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { apiCall, launchBrowser, openPage, signInByAPI, startServer, waitFor } from "./harness.mjs";

const PASSWORD = "phrase-de-passe-solide";
const peers = new URL("../../scripts/peers/vnc", import.meta.url).pathname;

let browser;
let dir;
let desktop; // {port, display}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "kiv-web-clip-"));
  const vars = Object.fromEntries(execFileSync(peers, ["desktop", path.join(dir, "xvnc")], { encoding: "utf8" })
    .trim().split("\n").map((line) => line.split("=")));
  desktop = { port: Number(vars.KIV_TEST_VNC_DESKTOP_PORT), display: vars.KIV_TEST_VNC_DESKTOP_DISPLAY };
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (dir) {
    execFileSync(peers, ["stop", path.join(dir, "xvnc")]);
    fs.rmSync(dir, { recursive: true, force: true });
  }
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

// A signed-in page allowed to use the clipboard, the desktop open in it;
// received collects the payloads of the desktop's WebSocket as they come.
async function openDesktop(server) {
  const { page, context, problems } = await openPage(browser);
  const received = [];
  page.on("websocket", (ws) => {
    if (new URL(ws.url()).pathname.endsWith("/vnc")) ws.on("framereceived", ({ payload }) => received.push(Buffer.from(payload)));
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  await signInByAPI(context, server.url, "root", PASSWORD);
  await page.goto(server.url);
  await page.locator("#panel-targets").waitFor();
  await apiCall(page, "POST", "/api/admin/targets", {
    name: "bureau partagé", protocol: "vnc", host: "127.0.0.1", port: desktop.port, auth_method: "none",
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
    await page.goto(server.url + "/healthz");
    let session;
    // The session's row ends before its recording is closed: complete once
    // its size is written.
    await waitFor(async () => {
      [session] = await apiCall(page, "GET", "/api/admin/access-sessions");
      return session?.ended_at && session.recording_size > 0;
    }, "la fin de la session et de son enregistrement");
    assert.equal(session.end_reason, "navigateur déconnecté");
    const wire = Buffer.concat(received);
    const recorded = await recordedStream(page, session.id);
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
