// Replay and text search of a terminal recording made through a real terminal
// session on OpenSSH's sshd, in headless Chromium against a real kiv serve;
// and the desktop player on a recording in the server's desktop format.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { addSSHTarget, launchBrowser, openPage, screenshot, signInByAPI, startServer } from "./harness.mjs";

const PASSWORD = "phrase-de-passe-solide";

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  await server.addUser("root", PASSWORD, { admin: true });
  await server.addUser("bureau", PASSWORD, { admin: true });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// The player's position in seconds.
const playerTime = (page) => page.evaluate(() => castPlayer.getCurrentTime());

test("une session SSH enregistrée se retrouve par son texte et se rejoue", async () => {
  const { page, context, problems } = await openPage(browser);
  await signInByAPI(context, server.url, "root", PASSWORD);
  await page.goto(server.url);
  await addSSHTarget(page, "web");
  await page.reload();

  // A real session: the shell prints a text that the typed line does not hold.
  await page.getByRole("button", { name: "Ouvrir le terminal" }).click();
  await page.waitForFunction(() => document.querySelector('#session-tabs .dot[data-mode="on"]'), null, { timeout: 20_000 });
  await page.locator("#session-panes .pane .xterm").click();
  await page.keyboard.type("sleep 1; echo rejeu-$((6*7)); echo fin");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#session-panes .xterm-rows").textContent.includes("rejeu-42"), null, { timeout: 20_000 });
  await page.getByRole("button", { name: "Fermer", exact: true }).click();
  await page.locator("#screen-app").waitFor();

  // Search across sessions.
  await page.getByRole("tab", { name: "Sessions" }).click();
  const form = page.locator("#form-recording-search");
  assert.equal(await form.locator("select").inputValue(), "30");
  await form.getByPlaceholder("Rechercher un texte affiché dans les sessions SSH (ex. rm -rf, /etc/shadow)").fill("rejeu-42");
  await form.getByRole("button", { name: "Rechercher" }).click();
  const result = page.locator(".recording-result");
  await result.waitFor();
  assert.equal(await result.count(), 1);
  assert.equal(await result.locator(".card-name").textContent(), "root → web");
  assert.match(await result.locator(".recording-facts").textContent(), / · 1 résultat$/);
  assert.match(await result.locator(".hit-line").textContent(), /rejeu-42/);
  await screenshot(page, "recherche-enregistrements-dark");

  await form.locator("input").fill("jamais-vu");
  await form.getByRole("button", { name: "Rechercher" }).click();
  await page.getByText("Aucune session ne contient ce texte.").waitFor();

  // The hit opens the replay half a second before its line.
  await form.locator("input").fill("rejeu-42");
  await form.getByRole("button", { name: "Rechercher" }).click();
  const hitTime = Number(await page.evaluate(async () => {
    const res = await fetch("/api/admin/recordings/search?q=rejeu-42");
    return (await res.json())[0].hits[0].time;
  }));
  assert.ok(hitTime >= 1, `la ligne arrive après le sleep (${hitTime})`);
  await result.locator(".hit").first().click();
  await page.locator("#screen-replay").waitFor();
  assert.equal(await page.locator("#replay-title").textContent(), "root → web");
  assert.match(await page.locator("#replay-info").textContent(), /^SSH · .+ · \d+:\d\d$/);
  await page.locator("#replay-player .ap-term").waitFor();
  // The player shows its terminal before it has loaded the cast and moved to
  // its start: the first time it gives past 0 is where it started.
  let started = 0;
  for (let i = 0; i < 100 && started === 0; i++) {
    started = await playerTime(page);
    if (started === 0) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(started >= hitTime - 0.5 - 0.05, `départ au moment du résultat (${started})`);

  // Search in this session, then jump to a hit.
  const side = page.locator("#replay-side");
  await side.getByPlaceholder("Rechercher dans cette session").fill("introuvable");
  await side.getByRole("button", { name: "OK" }).click();
  await side.getByText("Aucun résultat.").waitFor();
  await side.getByPlaceholder("Rechercher dans cette session").fill("REJEU-42");
  await side.getByRole("button", { name: "OK" }).click();
  const hits = side.locator(".hit");
  await hits.first().waitFor();
  assert.deepEqual(await hits.locator(".hit-line").allTextContents(), ["rejeu-42"]);
  await hits.first().click();
  await page.waitForFunction(() => document.querySelector("#replay-player .ap-term").textContent.includes("fin"), null, { timeout: 10_000 });

  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("button", { name: "Télécharger (.cast)" }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^kiv-session-\d+\.cast$/);

  await screenshot(page, "rejeu-dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForTimeout(300); // colour transitions
  await screenshot(page, "rejeu-light");
  await page.getByRole("button", { name: "Fermer" }).click();
  await page.locator("#screen-app").waitFor();
  await screenshot(page, "recherche-enregistrements-light");
  assert.deepEqual(problems, []);
  await context.close();
});

// A desktop recording: signature, header line, then frames of a 64×48 screen
// filled with one colour each (RFB ServerInit first, Raw rectangles), at
// these times in ms; the last frame is cut short as by an abrupt stop.
function desktopRecording(frames) {
  const W = 64;
  const H = 48;
  const parts = [Buffer.from("KIVVNC1\n"), Buffer.from('{"timestamp":0}\n')];
  const frame = (at, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(at, 0);
    head.writeUInt32BE(data.length, 4);
    parts.push(head, data);
  };
  const init = Buffer.alloc(24 + 4);
  init.writeUInt16BE(W, 0);
  init.writeUInt16BE(H, 2);
  Buffer.from([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 16, 8, 0, 0, 0, 0]).copy(init, 4);
  init.writeUInt32BE(4, 20);
  init.write("test", 24);
  const fill = ([r, g, b]) => {
    const update = Buffer.alloc(4 + 12 + W * H * 4);
    update.writeUInt16BE(1, 2);
    update.writeUInt16BE(W, 8);
    update.writeUInt16BE(H, 10);
    for (let i = 16; i < update.length; i += 4) update.set([r, g, b, 0], i);
    return update;
  };
  frame(frames[0][0], Buffer.concat([init, fill(frames[0][1])]));
  for (const [at, colour] of frames.slice(1)) frame(at, fill(colour));
  const cut = Buffer.alloc(8 + 10);
  cut.writeUInt32BE(9900, 0);
  cut.writeUInt32BE(1000, 4);
  parts.push(cut);
  return Buffer.concat(parts);
}

// How many vertical bars of one height, at least 2 pixels wide each, the
// element's picture shows inside its border, in a colour that stands out from
// its background (an empty box or another glyph gives 0).
async function drawnBars(page, selector) {
  const png = await page.locator(selector).screenshot();
  return page.evaluate(async (bytes) => {
    const picture = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: "image/png" }));
    const canvas = new OffscreenCanvas(picture.width, picture.height);
    const context = canvas.getContext("2d");
    context.drawImage(picture, 0, 0);
    const { data, width, height } = context.getImageData(0, 0, picture.width, picture.height);
    const at = (x, y) => data.subarray((y * width + x) * 4, (y * width + x) * 4 + 3);
    const inset = 6; // the border and its rounded corners
    const background = at(inset, inset);
    const ink = (x, y) => at(x, y).some((v, i) => Math.abs(v - background[i]) > 80);
    const rows = [];
    for (let y = inset; y < height - inset; y++) {
      const runs = [];
      for (let x = inset; x < width - inset; x++) {
        if (!ink(x, y)) continue;
        if (runs.length && runs.at(-1)[1] === x) runs.at(-1)[1] = x + 1;
        else runs.push([x, x + 1]);
      }
      if (runs.length) rows.push(JSON.stringify(runs));
    }
    const bars = rows.length >= 8 && rows.every((r) => r === rows[0]) ? JSON.parse(rows[0]) : [];
    return bars.every(([from, to]) => to - from >= 2) ? bars.length : 0;
  }, [...png]);
}

const RED = [255, 0, 0];
const GREEN = [0, 255, 0];
const BLUE = [0, 0, 255];
const WHITE = [255, 255, 255];

test("le lecteur de bureau rejoue, saute les inactivités et revient en arrière", async () => {
  const { page, context, problems } = await openPage(browser);
  await signInByAPI(context, server.url, "bureau", PASSWORD);
  const body = desktopRecording([[0, RED], [1000, GREEN], [9000, BLUE], [9500, WHITE]]);
  await page.route("**/api/admin/recordings/4242/vnc", (route) => route.fulfill({ status: 200, contentType: "application/octet-stream", body }));
  await page.route("**/api/admin/recordings/4343/vnc", (route) => route.fulfill({ status: 200, contentType: "application/octet-stream", body: "pas un enregistrement" }));
  await page.goto(server.url);
  await page.locator("#panel-targets").waitFor();

  const open = (id) => page.evaluate((id) => openReplay({
    id,
    username: "bureau",
    target_name: "poste",
    protocol: "vnc",
    started_at: "2026-01-02T10:00:00Z",
    ended_at: "2026-01-02T10:00:10Z",
  }), id);
  const time = page.locator("#vnc-replay-time");
  const centre = () => page.evaluate(() => {
    const canvas = document.querySelector("#vnc-replay-screen canvas");
    return [...canvas.getContext("2d").getImageData(32, 24, 1, 1).data.slice(0, 3)];
  });
  const waitColour = (colour) => page.waitForFunction((want) => {
    const canvas = document.querySelector("#vnc-replay-screen canvas");
    if (!canvas || canvas.width === 0) return false;
    const got = canvas.getContext("2d").getImageData(32, 24, 1, 1).data;
    return want.every((v, i) => got[i] === v);
  }, colour, { timeout: 10_000 });

  await open(4343);
  await page.getByText("Impossible de lire l'enregistrement : enregistrement VNC invalide").waitFor();
  await page.locator("#vnc-replay-speed").selectOption("16");

  await open(4242);
  assert.equal(await page.locator("#replay-info").textContent(), "VNC · " + new Date("2026-01-02T10:00:00Z").toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "medium" }) + " · 0:10");
  assert.equal(await page.locator("#replay-download").isVisible(), false);
  // 9.5 s with the 8 s pause cut to 3 s: 4.5 s, played at ×16 to the end.
  await page.waitForFunction(() => document.getElementById("vnc-replay-time").textContent === "0:04 / 0:04");
  await waitColour(WHITE);
  assert.equal(await page.locator("#vnc-replay-seek").getAttribute("max"), "4.5");
  assert.equal(await page.locator("#vnc-replay-play").textContent(), "▶");

  // Backwards: a new viewer shows the picture of that moment.
  await page.locator("#vnc-replay-seek").fill("2");
  await waitColour(GREEN);
  assert.equal(await time.textContent(), "0:02 / 0:04");
  // Forwards on the same viewer.
  await page.locator("#vnc-replay-seek").fill("4.2");
  await waitColour(BLUE);
  await screenshot(page, "rejeu-bureau-dark");

  // Without skipping, the position follows the last frame shown (9 s).
  await page.locator("#vnc-replay-skip").uncheck();
  assert.equal(await time.textContent(), "0:09 / 0:09");
  await page.locator("#vnc-replay-skip").check();
  assert.equal(await time.textContent(), "0:04 / 0:04");

  // Play from the end starts again from the beginning.
  const play = page.locator("#vnc-replay-play");
  await play.click();
  await waitColour(WHITE);
  assert.deepEqual(await centre(), WHITE);

  // While it plays, the button shows the pause symbol, in both themes.
  await page.waitForFunction(() => document.getElementById("vnc-replay-play").textContent === "▶");
  await page.locator("#vnc-replay-speed").selectOption("1");
  await play.click();
  assert.equal(await play.textContent(), "⏸");
  await page.waitForTimeout(300); // colour transitions
  assert.equal(await drawnBars(page, "#vnc-replay-play"), 2, "symbole de pause, thème sombre");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForTimeout(300);
  assert.equal(await drawnBars(page, "#vnc-replay-play"), 2, "symbole de pause, thème clair");
  await screenshot(page, "rejeu-bureau-light");
  await page.getByRole("button", { name: "Fermer" }).click();
  await page.locator("#screen-app").waitFor();
  assert.equal(await page.locator("#vnc-replay-screen canvas").count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});
