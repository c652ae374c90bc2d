// A live RDP desktop in the session view: headless Chromium against a real
// kiv serve, the real kiv-rdp and the xrdp of scripts/peers/rdp, then the
// replay of that session's recording, its clipboard, and its "Fichiers"
// panel, whose folder the xrdp session mounts as the drive "Kiv". The tests
// take turns on the one xrdp.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  desktopSize, endedRecording, framesWithin, goHome, launchBrowser, openPage, paneSize, resumeSessions, screenshot,
  signInByAPI, startServer, waitFor, watchDesktops,
} from "./harness.mjs";

const PASSWORD = "phrase-de-passe-solide";
const env = (name) => process.env[name];

let server;
let browser;
let dir;

before(async () => {
  for (const name of ["KIV_TEST_RDP_XRDP_PORT", "KIV_TEST_RDP_XRDP_CERT", "KIV_TEST_RDP_XRDP_DISPLAY", "KIV_TEST_RDP_XRDP_DRIVES",
    "KIV_TEST_RDP_TLS_PORT", "KIV_TEST_RDP_CERT", "KIV_TEST_RDP_USER", "KIV_TEST_RDP_PASSWORD"]) {
    if (!env(name)) throw new Error(`${name} manquant : lancer scripts/test`);
  }
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "kiv-web-rdp-"));
  server = await startServer();
  browser = await launchBrowser();
  await server.addUser("root", PASSWORD, { admin: true });
  await server.addUser("copie", PASSWORD, { admin: true });
  await server.addUser("lecteur", PASSWORD, { admin: true });
  for (const name of ["repos", "repos-hidpi", "liste"]) await server.addUser(name, PASSWORD, { admin: true });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function apiCall(page, method, path, data) {
  const res = await page.request.fetch(server.url + path, { method, data });
  if (!res.ok()) throw new Error(`${method} ${path} : ${res.status()} ${await res.text()}`);
  return res.json();
}

function certificateFingerprint(pem) {
  const line = execFileSync("openssl", ["x509", "-noout", "-fingerprint", "-sha256", "-in", pem], { encoding: "utf8" });
  return line.slice(line.indexOf("=") + 1).trim();
}

// A program on the target's X display, under the pointer once it is moved
// there (no window manager: the keyboard follows the pointer).
function onTarget(args) {
  return spawn(args[0], args.slice(1), {
    env: { PATH: "/usr/bin:/bin", DISPLAY: ":" + env("KIV_TEST_RDP_XRDP_DISPLAY"), HOME: dir, LC_ALL: "C.UTF-8" },
    stdio: "ignore",
  });
}

// The target on xrdp, as an administrator adds it; or on the shadow server,
// whose desktop keeps its size (1024×768).
function addTarget(page, name, { shadow = false } = {}) {
  return apiCall(page, "POST", "/api/admin/targets", {
    name,
    protocol: "rdp",
    host: "127.0.0.1",
    port: Number(env(shadow ? "KIV_TEST_RDP_TLS_PORT" : "KIV_TEST_RDP_XRDP_PORT")),
    username: env("KIV_TEST_RDP_USER"),
    auth_method: "password",
    secret: env("KIV_TEST_RDP_PASSWORD"),
    host_key: certificateFingerprint(env(shadow ? "KIV_TEST_RDP_CERT" : "KIV_TEST_RDP_XRDP_CERT")),
    keyboard_layout: "fr-linux",
  });
}

const CANVAS = "#session-panes .pane.active .desk-screen canvas";

// Opens the target's desktop from its card, until it is connected.
async function openDesktop(page, name) {
  const card = page.locator(".target-card").filter({ has: page.locator(".card-name", { hasText: new RegExp(`^${name}$`) }) });
  await card.getByRole("button", { name: "Ouvrir le bureau" }).click();
  await page.locator("#screen-sessions").waitFor();
  await page.waitForFunction(() => document.querySelector('#session-tabs .session-tab.active .dot[data-mode="on"]'), null, { timeout: 30_000 });
}

// Waits for the xterm (white) in the top left corner of the desktop.
async function waitXterm(page) {
  await page.waitForFunction((sel) => {
    const c = document.querySelector(sel);
    if (!c || c.width === 0) return false;
    const p = c.getContext("2d").getImageData(200, 60, 1, 1).data;
    return p[0] === 255 && p[1] === 255 && p[2] === 255;
  }, CANVAS, { timeout: 20_000 });
}

// A click on the desktop's point (x, y), which the scaled canvas shows elsewhere.
async function clickDesktop(page, x, y) {
  const box = await page.locator(CANVAS).boundingBox();
  const size = await page.evaluate((sel) => [document.querySelector(sel).width, document.querySelector(sel).height], CANVAS);
  await page.mouse.click(box.x + (x * box.width) / size[0], box.y + (y * box.height) / size[1]);
}

// In the page: some pixel of the canvas is not black.
const drawn = (sel) => {
  const canvas = document.querySelector(sel);
  if (!canvas || canvas.width === 0) return false;
  const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  for (let i = 0; i < data.length; i += 4) if (data[i] || data[i + 1] || data[i + 2]) return true;
  return false;
};

test("un bureau RDP s'ouvre depuis sa carte, reçoit la saisie, puis se rejoue", async () => {
  const { page, context, problems } = await openPage(browser);
  await signInByAPI(context, server.url, "root", PASSWORD);
  await page.goto(server.url);
  await page.locator("#panel-targets").waitFor();
  await addTarget(page, "poste rdp");
  const typed = path.join(dir, "typed.txt");
  const xterm = onTarget(["xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c", `stty -echo; cat > ${typed}`]);
  try {
    await waitFor(() => fs.existsSync(typed), "le xterm de la cible");
    await page.reload();
    await openDesktop(page, "poste rdp");
    await waitXterm(page);
    assert.equal(await page.locator("#session-status").textContent(), `127.0.0.1:${env("KIV_TEST_RDP_XRDP_PORT")}`);
    assert.equal(await page.locator("#session-tabs .session-tab.active .proto").textContent(), "RDP");
    await screenshot(page, "bureau-rdp");

    // Into the xterm: the pointer over it, then keys that the French (Linux)
    // layout of the target types with Shift and AltGr.
    await clickDesktop(page, 100, 60);
    await page.keyboard.type("Bonjour kiv 42 @#!");
    await page.keyboard.press("Enter");
    await waitFor(() => fs.readFileSync(typed, "utf8") === "Bonjour kiv 42 @#!\n", "le texte tapé sur la cible");

    await page.getByRole("button", { name: "Fermer" }).click();
    await page.locator("#screen-app").waitFor();
    let session;
    await waitFor(async () => {
      const sessions = await apiCall(page, "GET", "/api/admin/access-sessions");
      // The row ends before the recording is closed, which writes its size.
      session = sessions.find((s) => s.protocol === "rdp" && s.ended_at && s.recording_size > 0);
      return Boolean(session);
    }, "la fin de la session RDP et de son enregistrement");
    assert.equal(session.has_recording, true);

    await page.locator('nav [data-tab="sessions"]').click();
    await page.getByRole("button", { name: /^Rejouer/ }).first().click();
    await page.locator("#screen-replay").waitFor();
    assert.match(await page.locator("#replay-info").textContent(), /^RDP · /);
    await page.waitForFunction(drawn, "#vnc-replay-screen canvas", { timeout: 20_000 });
    await screenshot(page, "rejeu-bureau-rdp");
    assert.deepEqual(problems, []);
  } finally {
    xterm.kill();
    await context.close();
  }
});

function xclip(args, input) {
  const env = { PATH: "/usr/bin:/bin", DISPLAY: ":" + process.env.KIV_TEST_RDP_XRDP_DISPLAY };
  if (input === undefined) {
    return execFileSync("xclip", args, { env, encoding: "utf8", timeout: 10_000 });
  }
  // xclip -i stays behind as the selection's owner: it gets no pipe of ours.
  const file = path.join(dir, "clip.txt");
  fs.writeFileSync(file, input);
  return execFileSync("sh", ["-c", `xclip ${args.join(" ")} < '${file}' >/dev/null 2>&1`], { env });
}

// The page may use the clipboard. The target's Ctrl+V reads its clipboard
// (the xterm of these peers does not paste from xrdp's chansrv): the page's
// text must be there when the key arrives, which the bridge sees to.
test("le presse-papiers passe dans les deux sens avec un bureau RDP, et Ctrl+V colle le texte de la page", async () => {
  const { page, context, problems } = await openPage(browser);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  await signInByAPI(context, server.url, "copie", PASSWORD);
  await page.goto(server.url);
  await page.locator("#panel-targets").waitFor();
  await addTarget(page, "presse-papiers rdp");
  const pasted = path.join(dir, "pasted.txt");
  const xterm = onTarget(["xterm", "-xrm", "XTerm*VT100.translations: #override Ctrl <Key>v: string(0x0d)",
    "-geometry", "80x10+0+0", "-e", "sh", "-c",
    `stty -echo; while read x; do xclip -o -selection clipboard -t UTF8_STRING; echo; done > ${pasted}`]);
  try {
    await waitFor(() => fs.existsSync(pasted), "le xterm de la cible");
    await page.reload();
    await openDesktop(page, "presse-papiers rdp");
    await waitXterm(page);
    await clickDesktop(page, 100, 60);

    // xrdp's chansrv tells of a new owner only once it watches the clipboard,
    // which may come after the desktop shows on a loaded machine: the text is
    // copied again every 3 s until the page has it.
    let copied = 0;
    await waitFor(async () => {
      if (Date.now() - copied > 3000) {
        xclip(["-i", "-selection", "clipboard"], "é€ copié sur le bureau");
        copied = Date.now();
      }
      return (await page.evaluate(() => navigator.clipboard.readText())) === "é€ copié sur le bureau";
    }, "le texte du bureau dans la page", 40_000);

    await page.evaluate(() => navigator.clipboard.writeText("é€ copié dans la page"));
    await page.keyboard.press("Control+V");
    await waitFor(() => fs.readFileSync(pasted, "utf8") === "é€ copié dans la page\n", "le collage sur la cible");
    assert.deepEqual(problems, []);
  } finally {
    xterm.kill();
    await context.close();
  }
});

test("le panneau « Fichiers » d'un bureau RDP est son lecteur « Kiv » sur la cible", async () => {
  const { page, context, problems } = await openPage(browser);
  await signInByAPI(context, server.url, "lecteur", PASSWORD);
  await page.goto(server.url);
  await page.locator("#panel-targets").waitFor();
  await addTarget(page, "poste à fichiers");
  const drive = path.join(env("KIV_TEST_RDP_XRDP_DRIVES"), "Kiv");
  const transfers = [];
  page.on("websocket", (ws) => transfers.push(new URL(ws.url()).searchParams.get("t")));
  try {
    await page.reload();
    await openDesktop(page, "poste à fichiers");
    await page.getByRole("button", { name: "Fichiers", exact: true }).click();
    const panel = page.locator("#panel-files");
    await panel.locator(".file-list").filter({ hasText: "Aucun fichier pour l'instant." }).waitFor();
    await waitFor(() => fs.existsSync(drive), "le lecteur sur la cible");

    // Into the folder from the panel: the target sees the file in its drive.
    const chosen = page.waitForEvent("filechooser");
    await panel.getByRole("button", { name: "Envoyer des fichiers" }).click();
    await (await chosen).setFiles([{ name: "du navigateur.txt", mimeType: "text/plain", buffer: Buffer.from("envoyé depuis le navigateur") }]);
    await panel.locator(".panel-message").filter({ hasText: /^Fichier envoyé\.$/ }).waitFor();
    await waitFor(() => fs.existsSync(path.join(drive, "du navigateur.txt")), "le fichier envoyé sur la cible");
    assert.equal(fs.readFileSync(path.join(drive, "du navigateur.txt"), "utf8"), "envoyé depuis le navigateur");

    // Written on the target: the list shows it by itself, and it comes down.
    fs.writeFileSync(path.join(drive, "de la cible.txt"), "écrit sur la cible");
    const row = panel.locator(".file-row").filter({ hasText: "de la cible.txt" });
    await row.waitFor({ timeout: 10_000 });
    assert.match(await panel.locator("#files-usage").textContent(), /^Espace utilisé : 47 o sur 1\.00 Go$/);
    const [download] = await Promise.all([page.waitForEvent("download"), row.getByRole("link", { name: "Télécharger" }).click()]);
    assert.equal(download.suggestedFilename(), "de la cible.txt");
    assert.equal(fs.readFileSync(await download.path(), "utf8"), "écrit sur la cible");
    await screenshot(page, "fichiers-transfert-rdp");

    // An upload broken off halfway (its tab closed while the desktop stays
    // open) is never seen in the folder, neither during nor after it.
    const other = await context.newPage();
    await other.goto(server.url);
    const cdp = await context.newCDPSession(other);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 << 10 });
    await other.evaluate((url) => {
      window.sent = 0;
      const xhr = new XMLHttpRequest();
      xhr.open("POST", url);
      xhr.setRequestHeader("Content-Type", "application/octet-stream");
      xhr.setRequestHeader("X-Kiv-Upload", "1");
      xhr.upload.onprogress = (ev) => (window.sent = ev.loaded);
      xhr.send(new Blob([new Uint8Array(8 << 20)]));
    }, `/api/transfers/${transfers.at(-1)}/files?name=coupé.bin`);
    await other.waitForFunction(() => window.sent > 1 << 20, null, { timeout: 20_000 });
    const listed = () => fs.readdirSync(drive).sort();
    assert.deepEqual(listed(), ["de la cible.txt", "du navigateur.txt"]);
    await other.close();
    await panel.getByRole("button", { name: "Actualiser" }).click();
    await page.waitForFunction(() => document.querySelectorAll("#panel-files .file-row").length === 2);
    assert.deepEqual(listed(), ["de la cible.txt", "du navigateur.txt"]);

    // The folder goes with the session.
    await page.getByRole("button", { name: "Fermer" }).click();
    await waitFor(() => !fs.existsSync(drive), "la fin du lecteur sur la cible");
    const listing = `${server.url}/api/transfers/${transfers.at(-1)}`;
    await waitFor(async () => (await page.request.get(listing)).status() === 404, "la fin du dossier de transfert");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// The desktop the bridge gives for a pane: its width brought down to a multiple of 4.
const bridgeSize = ({ w, h }) => ({ w: w & ~3, h });

// Pane widths that are not multiples of 4, at two pixel ratios, and one below
// the bridge's smallest desktop (640 pixels), which the page shows scaled.
test("un bureau RDP au repos ne demande rien et n'enregistre rien, quelle que soit la taille de son panneau", async () => {
  const cases = [["repos", 1, [1366, 1365, 1363, 600]], ["repos-hidpi", 1.25, [1365]]];
  for (const [user, deviceScaleFactor, widths] of cases) {
    const { page, context, problems } = await openPage(browser, { viewport: { width: widths[0], height: 768 }, deviceScaleFactor });
    await signInByAPI(context, server.url, user, PASSWORD);
    await page.goto(server.url);
    await page.locator("#panel-targets").waitFor();
    if (user === cases[0][0]) {
      await addTarget(page, "poste au repos");
      await page.reload();
    }
    const desktops = watchDesktops(page);
    await openDesktop(page, "poste au repos");
    const idle = [];
    for (const width of widths) {
      await page.setViewportSize({ width, height: 768 });
      await desktops.settle();
      const pane = await paneSize(page);
      if (pane.w >= 640) assert.deepEqual(await desktopSize(page), bridgeSize(pane), `bureau d'un panneau de ${pane.w}×${pane.h}`);
      const from = Date.now();
      await page.waitForTimeout(10_000);
      idle.push([from, Date.now()]);
      assert.deepEqual(desktops.resizes(from), [], `demandes au repos, panneau de ${pane.w}×${pane.h} (×${deviceScaleFactor})`);
      assert.equal(desktops.received(from), 0, `messages reçus au repos, panneau de ${pane.w}×${pane.h} (×${deviceScaleFactor})`);
    }
    await page.getByRole("button", { name: "Fermer" }).click();
    const recording = await endedRecording(page, "poste au repos");
    for (const [from, to] of idle) assert.deepEqual(framesWithin(recording, from, to), [], "images enregistrées au repos");
    assert.deepEqual(problems, []);
    await context.close();
  }
});

// The desktop keeps its size while the user is on the target list or opens
// another machine from it; the shadow server refuses every size, which is
// asked once for each size of the pane.
test("un bureau RDP garde sa taille pendant que l'utilisateur est sur la liste des machines", async () => {
  const { page, context, problems } = await openPage(browser);
  await signInByAPI(context, server.url, "liste", PASSWORD);
  await page.goto(server.url);
  await page.locator("#panel-targets").waitFor();
  await addTarget(page, "poste de la liste");
  await addTarget(page, "poste figé", { shadow: true });
  await page.reload();
  const desktops = watchDesktops(page);

  await openDesktop(page, "poste de la liste");
  await desktops.settle();
  const pane = await paneSize(page);
  const size = await desktopSize(page);
  assert.deepEqual(size, bridgeSize(pane));

  let from = Date.now();
  await goHome(page);
  await page.waitForTimeout(3000);
  assert.deepEqual(desktops.resizes(from), [], "demandes pendant la liste");
  await resumeSessions(page);
  await page.waitForTimeout(3000);
  assert.deepEqual(desktops.resizes(from), [], "demandes au retour");
  assert.deepEqual(await desktopSize(page), size);

  // Another machine from the list: only it asks for its size, once.
  from = Date.now();
  await goHome(page);
  await openDesktop(page, "poste figé");
  await desktops.settle();
  assert.deepEqual(desktops.resizes(from), [`${pane.w & ~3}×${pane.h}`], "la demande du second bureau");
  assert.deepEqual(await desktopSize(page), { w: 1024, h: 768 });
  from = Date.now();
  await page.locator("#session-tabs .session-tab").first().click();
  await goHome(page);
  await resumeSessions(page);
  await page.waitForTimeout(3000);
  assert.deepEqual(desktops.resizes(from), [], "demandes après un aller-retour");
  assert.deepEqual(await desktopSize(page), size);

  // A window resized while the list is shown: one request each on the way back.
  await goHome(page);
  from = Date.now();
  await page.setViewportSize({ width: 1103, height: 700 });
  await page.waitForTimeout(2000);
  assert.deepEqual(desktops.resizes(from), [], "demandes pendant la liste");
  await resumeSessions(page);
  await desktops.settle();
  const resized = await paneSize(page);
  const asked = `${resized.w & ~3}×${resized.h}`;
  assert.deepEqual(desktops.resizes(from), [asked, asked], "une demande par bureau au retour");
  assert.deepEqual(await desktopSize(page), bridgeSize(resized));
  assert.deepEqual(problems, []);
  await context.close();
});
