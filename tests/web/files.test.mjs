// The file panels of the session view in headless Chromium against a real
// kiv serve, PostgreSQL and OpenSSH's sshd: the SFTP panel of a terminal
// (browse, folders, uploads with their progress, replace or not, downloads,
// drops), uploads broken off halfway, and the transfer panel of an RDP
// desktop as far as it goes without a live RDP session (rdp.test.mjs has it
// with one). The sshd peer runs on
// this machine, so what reached the target is read from its disk.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  addSSHTarget, answerNext, apiCall, launchBrowser, screenshot, signedInPage, startServer, waitConnected, waitForText,
} from "./harness.mjs";

const PASSWORD = "phrase-de-passe-solide";
const SFTP_HINT = "Déposez les fichiers pour les envoyer dans le dossier affiché (SFTP)";
const DRIVE_HINT = "Déposez les fichiers pour les envoyer dans le lecteur « Kiv »";

let server;
let browser;
const folders = []; // made on the target, removed at the end

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  for (const name of ["fichiers", "coupure", "bureau", "minuteur"]) await server.addUser(name, PASSWORD, { admin: true });
});

after(async () => {
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
  await browser?.close();
  await server?.stop();
});

const signedIn = (username) => signedInPage(browser, server.url, username, PASSWORD);

// A terminal on the sshd peer with its SFTP panel open on the target user's home.
const card = (page, name) => page.locator(".target-card").filter({ has: page.locator(".card-name", { hasText: new RegExp(`^${name}$`) }) });

async function terminalWithPanel(page, name) {
  await addSSHTarget(page, name);
  await page.reload();
  await card(page, name).getByRole("button", { name: "Ouvrir le terminal" }).click();
  await waitConnected(page, 1);
  await page.getByRole("button", { name: "Fichiers", exact: true }).click();
  await page.locator("#panel-sftp .file-list li").first().waitFor();
  return page.locator("#sftp-path").inputValue();
}

const sftpPanel = (page) => page.locator("#panel-sftp");
const listed = (page) => sftpPanel(page).locator(".file-row > :first-child").allTextContents();
const sftpMessage = (page) => sftpPanel(page).locator(".panel-message");

async function waitPath(page, wanted) {
  await page.waitForFunction((p) => document.getElementById("sftp-path").value === p, wanted);
}

async function makeFolder(page, name) {
  const asked = answerNext(page, name);
  await sftpPanel(page).getByRole("button", { name: "Nouveau dossier" }).click();
  assert.equal((await asked).message, "Nom du nouveau dossier :");
  await sftpPanel(page).getByRole("button", { name: `${name}/` }).waitFor();
}

// Files for the chooser, from [name, content] pairs.
const asFiles = (pairs) => pairs.map(([name, content]) => ({ name, mimeType: "application/octet-stream", buffer: Buffer.from(content) }));

async function choose(page, panel, pairs) {
  const chosen = page.waitForEvent("filechooser");
  await page.locator(panel).getByRole("button", { name: "Envoyer des fichiers" }).click();
  await (await chosen).setFiles(asFiles(pairs));
}

// Drag events carrying files, dispatched on the session view.
async function drag(page, type, pairs) {
  const data = await page.evaluateHandle((list) => {
    const transfer = new DataTransfer();
    for (const [name, content] of list) transfer.items.add(new File([content], name));
    return transfer;
  }, pairs);
  await page.dispatchEvent("#session-panes", type, { dataTransfer: data });
}

// Slows the page's uploads down so that they are seen under way.
async function throttle(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
}

// Waits until the upload bar of the panel shows at least that percentage.
async function waitUnderWay(page, panel, least = 1) {
  await page.waitForFunction(([sel, n]) => {
    const match = /— (\d+) %$/.exec(document.querySelector(`${sel} .progress-text`).textContent);
    return !document.querySelector(`${sel} .progress`).hidden && match && Number(match[1]) >= n;
  }, [panel, least]);
}

async function waitGone(file) {
  const deadline = Date.now() + 20_000;
  while (fs.existsSync(file) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
}

const entries = (dir) => fs.readdirSync(dir).sort();

// A VNC or RDP target that nothing answers: its desktop never opens. The
// panel with a live RDP desktop is tested in rdp.test.mjs.
async function addDesktop(page, name, protocol) {
  const target = { name, protocol, host: "127.0.0.1", port: 9, auth_method: "password", secret: "secret12" };
  if (protocol === "rdp") Object.assign(target, { username: "Administrateur", host_key: Array(32).fill("AB").join(":") });
  await apiCall(page, "POST", "/api/admin/targets", target);
}

const openDesktop = (page, name) => card(page, name).getByRole("button", { name: "Ouvrir le bureau" }).click();

describe("le panneau SFTP d'un terminal", () => {
  let page;
  let problems;
  let home;
  let work;

  before(async () => {
    ({ page, problems } = await signedIn("fichiers"));
    home = await terminalWithPanel(page, "serveur de fichiers");
    work = path.posix.join(home, `essai-${process.pid}`);
    folders.push(work);
  });

  after(async () => {
    await page.context().close();
  });

  test("parcourir, créer des dossiers, remonter et aller", async () => {
    assert.equal(await page.locator("#session-files").getAttribute("aria-pressed"), "true");
    assert.equal(await sftpPanel(page).locator("h2").textContent(), "Fichiers (SFTP)");
    assert.ok(fs.existsSync(home), `dossier d'accueil ${home}`);

    await makeFolder(page, path.posix.basename(work));
    const row = sftpPanel(page).locator(".file-row").filter({ has: page.getByRole("button", { name: `${path.posix.basename(work)}/` }) });
    assert.equal(await row.locator(".file-meta").textContent(), "dossier");
    await row.getByRole("button").click();
    await waitPath(page, work);
    assert.deepEqual(await sftpPanel(page).locator(".file-list li").allTextContents(), ["Dossier vide."]);

    await makeFolder(page, "b");
    await sftpPanel(page).getByRole("button", { name: "b/" }).click();
    await waitPath(page, `${work}/b`);
    await sftpPanel(page).getByRole("button", { name: "↑" }).click();
    await waitPath(page, work);

    await page.locator("#sftp-path").fill("  /tmp  ");
    await sftpPanel(page).getByRole("button", { name: "Aller" }).click();
    await waitPath(page, "/tmp");
    await sftpPanel(page).getByRole("button", { name: "↑" }).click();
    await waitPath(page, "/");
    // At the root "↑" asks nothing.
    let lists = 0;
    const count = (req) => req.url().includes("/list") && (lists += 1);
    page.on("request", count);
    await sftpPanel(page).getByRole("button", { name: "↑" }).click();
    await page.locator("#sftp-path").fill("");
    await sftpPanel(page).getByRole("button", { name: "Aller" }).click();
    await waitPath(page, "/");
    page.off("request", count);
    assert.equal(lists, 1, "seul « Aller » a listé");

    await page.locator("#sftp-path").fill(work);
    await page.locator("#sftp-path").press("Enter");
    await sftpPanel(page).getByRole("button", { name: "b/" }).waitFor();
  });

  test("envoyer avec sa progression, remplacer ou non, télécharger", async () => {
    await page.evaluate(() => {
      window.seenProgress = [];
      const text = document.querySelector("#panel-sftp .progress-text");
      new MutationObserver(() => window.seenProgress.push(text.textContent)).observe(text, { childList: true, characterData: true, subtree: true });
    });
    await throttle(page, 1 << 20);
    await choose(page, "#panel-sftp", [["un.txt", "premier"], ["gros.bin", Buffer.alloc(3 << 20, 0x5a)]]);
    await waitUnderWay(page, "#panel-sftp");
    await sftpMessage(page).filter({ hasText: "2 fichiers envoyés." }).waitFor({ timeout: 30_000 });
    await throttle(page, -1);
    const seen = await page.evaluate(() => window.seenProgress);
    assert.ok(seen.some((t) => /^gros\.bin — ([1-9]|[1-9]\d) %$/.test(t)), `progression vue : ${seen.slice(0, 5)}`);
    assert.ok(await sftpPanel(page).locator(".progress").isHidden());
    assert.deepEqual(await listed(page), ["b/", "gros.bin", "un.txt"]);
    const facts = await sftpPanel(page).locator(".file-row .file-meta").allTextContents();
    assert.match(facts[1], /^3\.0 Mo · \d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d$/);
    assert.match(facts[2], /^7 o · /);
    assert.equal(fs.readFileSync(`${work}/un.txt`, "utf8"), "premier");
    assert.equal(fs.statSync(`${work}/gros.bin`).size, 3 << 20);

    // The first exists: refusing to replace it still sends the second.
    const refused = answerNext(page, false);
    await choose(page, "#panel-sftp", [["un.txt", "autre"], ["deux.txt", "second"]]);
    assert.equal((await refused).message, `« un.txt » existe déjà dans ${work}. Le remplacer ?`);
    await sftpMessage(page).filter({ hasText: /^Fichier envoyé\.$/ }).waitFor();
    assert.equal(fs.readFileSync(`${work}/un.txt`, "utf8"), "premier");
    assert.equal(fs.readFileSync(`${work}/deux.txt`, "utf8"), "second");

    const accepted = answerNext(page, true);
    await choose(page, "#panel-sftp", [["un.txt", "remplacé"]]);
    await accepted;
    await page.waitForFunction(() => document.querySelector("#panel-sftp .panel-message").textContent === "Fichier envoyé.");
    await page.waitForFunction(() => document.querySelectorAll("#panel-sftp .file-row").length === 4);
    assert.equal(fs.readFileSync(`${work}/un.txt`, "utf8"), "remplacé");
    assert.deepEqual(entries(work), ["b", "deux.txt", "gros.bin", "un.txt"], "aucun fichier temporaire");

    const row = sftpPanel(page).locator(".file-row").filter({ hasText: "un.txt" });
    const [download] = await Promise.all([page.waitForEvent("download"), row.getByRole("link", { name: "Télécharger" }).click()]);
    assert.equal(download.suggestedFilename(), "un.txt");
    assert.equal(fs.readFileSync(await download.path(), "utf8"), "remplacé");
    await screenshot(page, "fichiers-sftp-dark");
  });

  test("déposer des fichiers sur la vue les envoie dans le dossier affiché", async () => {
    await sftpPanel(page).getByRole("button", { name: "✕" }).click();
    assert.ok(await sftpPanel(page).isHidden());
    const files = [["lâché.txt", "déposé"]];
    await drag(page, "dragenter", files);
    assert.equal(await page.locator("#drop-hint").textContent(), SFTP_HINT);
    await screenshot(page, "fichiers-depot-dark");
    await drag(page, "dragleave", files);
    assert.ok(await page.locator("#drop-hint").isHidden());
    await drag(page, "dragenter", files);
    await drag(page, "dragover", files);
    await drag(page, "drop", files);
    assert.ok(await page.locator("#drop-hint").isHidden());
    // The drop opens the panel again, on the folder it showed.
    await sftpMessage(page).filter({ hasText: /^Fichier envoyé\.$/ }).waitFor();
    assert.equal(await page.locator("#sftp-path").inputValue(), work);
    assert.equal(fs.readFileSync(`${work}/lâché.txt`, "utf8"), "déposé");
  });

  test("une reconnexion prend un nouvel identifiant de transfert et liste de nouveau", async () => {
    const sockets = [];
    const listings = [];
    const seeSocket = (ws) => sockets.push(new URL(ws.url()).searchParams.get("t"));
    const seeListing = (req) => {
      const match = /\/api\/sftp\/([0-9a-f]{32})\/list/.exec(req.url());
      if (match) listings.push(match[1]);
    };
    page.on("websocket", seeSocket);
    page.on("request", seeListing);
    await sftpPanel(page).getByRole("button", { name: "Actualiser" }).click();
    await page.locator("#session-panes .xterm").click();
    await page.keyboard.type("exit\n");
    await waitForText(page, 0, "[Kiv] Session terminée.");
    await page.getByRole("button", { name: "Reconnecter" }).click();
    await waitConnected(page, 1);
    await page.waitForFunction(() => document.querySelector("#panel-sftp .file-list").textContent.includes("b/"));
    page.off("websocket", seeSocket);
    page.off("request", seeListing);
    assert.equal(sockets.length, 1);
    assert.match(sockets[0], /^[0-9a-f]{32}$/);
    assert.notEqual(sockets[0], listings[0]);
    assert.equal(listings.at(-1), sockets[0], "la liste suit la nouvelle connexion");
    assert.equal(await page.locator("#sftp-path").inputValue(), work);
  });

  test("en mosaïque, ni bouton « Fichiers » ni dépôt", async () => {
    await page.getByRole("button", { name: "Machines" }).click();
    await card(page, "serveur de fichiers").getByRole("button", { name: "Ouvrir le terminal" }).click();
    await waitConnected(page, 2);
    await page.getByRole("button", { name: "Mosaïque" }).click();
    assert.ok(await page.locator("#session-files").isHidden());
    assert.ok(await sftpPanel(page).isHidden());
    let uploads = 0;
    const count = (req) => req.method() === "POST" && req.url().includes("/api/sftp/") && (uploads += 1);
    page.on("request", count);
    await drag(page, "dragenter", [["mosaïque.txt", "non"]]);
    assert.ok(await page.locator("#drop-hint").isHidden());
    await drag(page, "drop", [["mosaïque.txt", "non"]]);
    page.off("request", count);
    assert.equal(uploads, 0);
    await page.getByRole("button", { name: "Mosaïque" }).click();
    assert.ok(await page.locator("#session-files").isVisible());
    await page.locator("#session-tabs .tab-close").nth(1).click();
    assert.ok(!fs.existsSync(`${work}/mosaïque.txt`));
    // The first terminal had its panel open: it comes back with it.
    await sftpPanel(page).getByRole("button", { name: "b/" }).waitFor();
  });

  test("dans le thème clair", async () => {
    await page.getByRole("button", { name: "Machines" }).click();
    await page.getByRole("button", { name: "Mon compte" }).click();
    await page.locator("#account-theme").selectOption("light");
    await page.getByRole("button", { name: "Fermer" }).click();
    await page.getByRole("button", { name: /Sessions ouvertes/ }).click();
    await sftpPanel(page).getByRole("button", { name: "b/" }).waitFor();
    await screenshot(page, "fichiers-sftp-light");
  });

  test("ni erreur de console ni violation de la CSP", () => {
    // The browser reports the refused first sending of an existing file (409) by design.
    assert.deepEqual(problems.filter((p) => !/status of 409 \(Conflict\) \(.*\/api\/sftp\/.*\)$/.test(p)), []);
  });
});

describe("un envoi interrompu à mi-chemin ne laisse rien", () => {
  test("ni quand le terminal se termine, ni quand la page se ferme", async () => {
    const { page, context } = await signedIn("coupure");
    const home = await terminalWithPanel(page, "cible coupée");
    const work = path.posix.join(home, `coupure-${process.pid}`);
    folders.push(work);
    await makeFolder(page, path.posix.basename(work));
    await sftpPanel(page).getByRole("button", { name: `${path.posix.basename(work)}/` }).click();
    await waitPath(page, work);
    await choose(page, "#panel-sftp", [["garde.bin", "ancien"]]);
    await sftpMessage(page).filter({ hasText: /^Fichier envoyé\.$/ }).waitFor();

    // The shell exits while a new file is on its way.
    await throttle(page, 256 << 10);
    await choose(page, "#panel-sftp", [["coupé.bin", Buffer.alloc(8 << 20, 1)]]);
    await waitUnderWay(page, "#panel-sftp", 5);
    await screenshot(page, "fichiers-envoi-dark");
    assert.ok(fs.existsSync(`${work}/coupé.bin`), "l'envoi a commencé sur la cible");
    await page.locator("#session-panes .xterm").click();
    await page.keyboard.type("exit\n");
    await waitForText(page, 0, "[Kiv] Session terminée.");
    await waitGone(`${work}/coupé.bin`);
    assert.deepEqual(entries(work), ["garde.bin"]);

    // The page closes while a file is being replaced.
    await page.getByRole("button", { name: "Reconnecter" }).click();
    await waitConnected(page, 1);
    await sftpPanel(page).locator(".file-row").first().waitFor();
    const replace = answerNext(page, true);
    await choose(page, "#panel-sftp", [["garde.bin", Buffer.alloc(8 << 20, 2)]]);
    await replace;
    await waitUnderWay(page, "#panel-sftp");
    assert.equal(entries(work).length, 2, "l'envoi a commencé sous un nom à lui");
    await context.close();
    const deadline = Date.now() + 20_000;
    while (entries(work).length > 1 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
    assert.deepEqual(entries(work), ["garde.bin"]);
    assert.equal(fs.readFileSync(`${work}/garde.bin`, "utf8"), "ancien");
  });
});

describe("le panneau de transfert d'un bureau RDP", () => {
  test("sans session RDP ouverte : bouton, texte, envoi refusé, dépôt, nouvel identifiant", async () => {
    const { page, context, problems } = await signedIn("bureau");
    await addDesktop(page, "bureau vnc", "vnc");
    await addDesktop(page, "bureau windows", "rdp");
    await page.reload();
    const ids = [];
    page.on("websocket", (ws) => ids.push(new URL(ws.url()).searchParams.get("t")));
    await openDesktop(page, "bureau vnc");
    await page.locator('#session-tabs .session-tab.active .dot[data-mode="off"]').waitFor({ timeout: 20_000 });
    assert.ok(await page.locator("#session-files").isHidden(), "pas de fichiers pour un bureau VNC");
    await drag(page, "dragenter", [["note.txt", "x"]]);
    assert.ok(await page.locator("#drop-hint").isHidden());
    await drag(page, "dragleave", [["note.txt", "x"]]);

    await page.getByRole("button", { name: "Machines" }).click();
    await openDesktop(page, "bureau windows");
    await page.locator('#session-tabs .session-tab.active .dot[data-mode="off"]').waitFor({ timeout: 20_000 });
    assert.equal(ids.length, 2);
    assert.equal(ids[0], null);
    assert.match(ids[1], /^[0-9a-f]{32}$/);
    await page.getByRole("button", { name: "Fichiers", exact: true }).click();
    const panel = page.locator("#panel-files");
    assert.equal(await panel.locator("h2").textContent(), "Fichiers");
    assert.equal(await panel.locator(".hint").textContent(),
      "Ces fichiers sont dans le lecteur « Kiv » de la machine distante : sous Windows, Ce PC → Kiv sur KIV; " +
      "sous Linux (xrdp), ~/thinclient_drives/Kiv. Ils sont supprimés à la fin de la session.");
    assert.deepEqual(await panel.locator(".hint b").allTextContents(), ["« Kiv »"]);
    assert.deepEqual(await panel.locator(".hint i").allTextContents(), ["Ce PC → Kiv sur KIV", "~/thinclient_drives/Kiv"]);
    // Not connected: the failed listing says nothing; an upload says why it failed.
    assert.ok(await panel.locator(".panel-message").isHidden());
    await choose(page, "#panel-files", [["note.txt", "x"]]);
    await panel.locator(".panel-message")
      .filter({ hasText: /^note\.txt : aucun transfert en cours pour cette session \(la session est-elle ouverte \?\)$/ }).waitFor();
    await drag(page, "dragenter", [["note.txt", "x"]]);
    assert.equal(await page.locator("#drop-hint").textContent(), DRIVE_HINT);
    await drag(page, "dragleave", [["note.txt", "x"]]);
    await screenshot(page, "fichiers-transfert-dark");

    await Promise.all([page.waitForEvent("websocket"), page.getByRole("button", { name: "Reconnecter" }).first().click()]);
    assert.equal(ids.length, 3);
    assert.match(ids[2], /^[0-9a-f]{32}$/);
    assert.notEqual(ids[2], ids[1]);

    await page.getByRole("button", { name: "Machines" }).click();
    await page.getByRole("button", { name: "Mon compte" }).click();
    await page.locator("#account-theme").selectOption("light");
    await page.getByRole("button", { name: "Fermer" }).click();
    await page.getByRole("button", { name: /Sessions ouvertes/ }).click();
    assert.ok(await panel.isVisible(), "le panneau reste ouvert pour sa session");
    await screenshot(page, "fichiers-transfert-light");

    const failures = problems.filter((p) => !/status of 404 \(Not Found\) \(.*\/api\/transfers\/.*\)$/.test(p) && !p.includes("Security negotiation failed"));
    assert.deepEqual(failures, []);
    await context.close();
  });

  test("la liste se rafraîchit toutes les 3 secondes tant que le panneau est ouvert", async () => {
    const { page, context } = await signedIn("minuteur");
    await addDesktop(page, "minuteur rdp", "rdp");
    await page.reload();
    // The page's time moves only when the test says so.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    let lists = 0;
    page.on("request", (req) => req.method() === "GET" && /\/api\/transfers\/[0-9a-f]{32}$/.test(req.url()) && (lists += 1));
    const listsReach = async (n) => {
      const deadline = Date.now() + 10_000;
      while (lists < n && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
      assert.equal(lists, n);
    };
    await openDesktop(page, "minuteur rdp");
    await page.getByRole("button", { name: "Fichiers", exact: true }).click();
    await listsReach(1);
    await page.clock.runFor(2900);
    await listsReach(1);
    await page.clock.runFor(100);
    await listsReach(2);
    await page.clock.runFor(6000);
    await listsReach(4);
    await page.locator("#panel-files").getByRole("button", { name: "✕" }).click();
    await page.clock.runFor(9000);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(lists, 4, "plus rien une fois le panneau fermé");
    await context.close();
  });
});
