// Replay and text search of a terminal recording made through a real terminal
// session on OpenSSH's sshd, in headless Chromium against a real kiv serve.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, openPage, screenshot, signInByAPI, sshdPeer, startServer } from "./harness.mjs";

const PASSWORD = "phrase-de-passe-solide";

let server;
let browser;
let sshd;

before(async () => {
  sshd = sshdPeer();
  server = await startServer();
  browser = await launchBrowser();
  await server.addUser("root", PASSWORD, { admin: true });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function apiCall(page, method, path, data) {
  const res = await page.request.fetch(server.url + path, { method, data });
  if (!res.ok()) throw new Error(`${method} ${path} : ${res.status()} ${await res.text()}`);
  return res.json();
}

// The player's position in seconds.
const playerTime = (page) => page.evaluate(() => castPlayer.getCurrentTime());

test("une session SSH enregistrée se retrouve par son texte et se rejoue", async () => {
  const { page, context, problems } = await openPage(browser);
  await signInByAPI(context, server.url, "root", PASSWORD);
  const scan = await apiCall(page, "POST", "/api/admin/targets/scan", { host: sshd.host, port: sshd.port, protocol: "ssh" });
  await apiCall(page, "POST", "/api/admin/targets", {
    name: "web",
    protocol: "ssh",
    host: sshd.host,
    port: sshd.port,
    username: sshd.user,
    auth_method: "password",
    secret: sshd.password,
    host_key: scan.host_key,
  });
  await page.goto(server.url);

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
  assert.ok((await playerTime(page)) >= hitTime - 0.5 - 0.05, "départ au moment du résultat");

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
