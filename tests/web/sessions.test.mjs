// Target list, workspaces and the session view (terminals, grid, synchronized
// input, snippets) in headless Chromium against a real kiv serve, PostgreSQL
// and OpenSSH's sshd; and the own-password change seen from two browsers.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  addSSHTarget, answerNext, goHome, launchBrowser, screenshot, signedInPage, sshdPeer, startServer, waitConnected, waitForText,
} from "./harness.mjs";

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

const signedIn = (username, options) => signedInPage(browser, server.url, username, PASSWORD, options);

const panes = (page) => page.locator("#session-panes .pane");
const groupTitles = (page) => page.locator("#target-groups .group-head").allTextContents();
const cardNames = (page, group) => page.locator("#target-groups .target-group").nth(group).locator(".card-name").allTextContents();

// The text a terminal shows (its visible rows).
async function terminalText(page, index) {
  const text = await panes(page).nth(index).locator(".xterm-rows").textContent();
  return text.replaceAll("\u00a0", " ");
}

// Types a command line into the terminal of that pane.
async function run(page, index, command) {
  await panes(page).nth(index).locator(".xterm").click();
  await page.keyboard.type(command);
  await page.keyboard.press("Enter");
}

async function openTerminal(page, name) {
  const card = page.locator(".target-card").filter({ has: page.locator(".card-name", { hasText: new RegExp(`^${name}$`) }) }).first();
  await card.getByRole("button", { name: "Ouvrir le terminal" }).click();
  await page.locator("#screen-sessions").waitFor();
}

describe("liste des cibles, terminaux et espaces de travail", () => {
  let page;
  let problems;

  before(async () => {
    ({ page, problems } = await signedIn("root"));
    await addSSHTarget(page, "web-1", { folder: "Production", description: "Serveur web principal" });
    await addSSHTarget(page, "web-2", { folder: "Production" });
    await addSSHTarget(page, "db", { folder: "Données" });
    await addSSHTarget(page, "outils");
    await page.reload();
    await page.locator(".target-card").first().waitFor();
  });

  after(async () => {
    await page.context().close();
  });

  test("dossiers, favori en tête, recherche et groupes repliés", async () => {
    assert.deepEqual(await groupTitles(page), ["▾ Données (1)", "▾ Production (2)", "▾ Sans dossier (1)"]);
    const card = page.locator(".target-card").filter({ hasText: "web-1" });
    assert.equal(await card.locator(".address").textContent(), `${sshd.user}@${sshd.host}:${sshd.port}`);
    assert.match(await card.locator(".fingerprint").textContent(), /^SHA256:/);
    assert.equal(await card.locator(".access").textContent(), "Accès : administrateurs uniquement");

    const star = page.locator(".target-card").filter({ hasText: "outils" }).getByRole("button", { name: "Ajouter aux favoris" });
    await star.click();
    await page.getByRole("button", { name: "Retirer des favoris" }).nth(1).waitFor();
    assert.deepEqual(await groupTitles(page), ["▾ ★ Favoris (1)", "▾ Données (1)", "▾ Production (2)", "▾ Sans dossier (1)"]);
    assert.deepEqual(await cardNames(page, 0), ["outils"]);

    await page.getByRole("button", { name: "▾ Production (2)" }).click();
    await page.reload();
    await page.locator(".target-card").first().waitFor();
    assert.deepEqual(await groupTitles(page), ["▾ ★ Favoris (1)", "▾ Données (1)", "▸ Production (2)", "▾ Sans dossier (1)"]);
    assert.deepEqual(await cardNames(page, 0), ["outils"], "le favori reste en tête après rechargement");

    const search = page.getByPlaceholder("Rechercher : nom, adresse, dossier…");
    await search.fill("WEB production");
    assert.deepEqual(await groupTitles(page), ["▾ Production (2)"], "une recherche montre les groupes repliés");
    await search.fill("web données");
    assert.equal(await page.locator("#targets-nomatch").isVisible(), true);
    await search.fill("");
    assert.equal(await page.locator("#target-groups .target-group").nth(2).locator(".target-card").count(), 0);
    await page.getByRole("button", { name: "▸ Production (2)" }).click();
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, "cibles-dark");
  });

  test("deux terminaux, la mosaïque et la saisie synchronisée", async () => {
    await openTerminal(page, "web-1");
    await goHome(page);
    assert.equal(await page.locator("#open-sessions-count").textContent(), "1");
    await openTerminal(page, "web-1");
    await waitConnected(page, 2);
    assert.deepEqual(await page.locator("#session-tabs .label").allTextContents(), ["web-1", "web-1 2"]);
    assert.equal(await page.locator("#session-status").textContent(), `${sshd.user}@${sshd.host}`);

    await run(page, 1, "echo seul-$((6*7))");
    await waitForText(page, 1, "seul-42");
    await page.locator("#session-tabs .session-tab").first().click();
    assert.equal((await terminalText(page, 0)).includes("seul-42"), false);

    await page.getByRole("button", { name: "Mosaïque" }).click();
    assert.equal(await page.locator("#session-panes.grid").count(), 1);
    await page.getByRole("button", { name: "Saisie synchronisée" }).click();
    assert.equal(await page.locator("#session-sync").textContent(), "Synchro active (2)");
    assert.equal(await page.locator("#session-panes .pane.synced").count(), 2);
    await run(page, 0, "echo synchro-$((40+2))");
    await waitForText(page, 0, "synchro-42");
    await waitForText(page, 1, "synchro-42");
  });

  test("une commande de la bibliothèque s'exécute dans les terminaux synchronisés", async () => {
    await page.getByRole("button", { name: "Commandes ▾" }).click();
    await page.getByText("Envoi dans 2 terminaux synchronisés").waitFor();
    await page.getByText("Aucune commande enregistrée.").waitFor();
    await page.getByRole("menuitem", { name: "Gérer les commandes…" }).click();
    const dialog = page.locator("#dialog-snippets");
    await dialog.getByText("Aucune commande pour l'instant.").waitFor();
    await dialog.getByLabel("Nom").fill("Calcul");
    await dialog.getByLabel("Commande").fill("echo commande-$((7*6))\necho fin-$((1+1))");
    assert.equal(await dialog.getByLabel("Exécuter directement (valider avec Entrée)").isChecked(), true);
    await dialog.getByRole("button", { name: "Ajouter" }).click();
    await dialog.locator(".snippet-row").getByText("Calcul").waitFor();
    await dialog.getByLabel("Nom").fill("Calcul");
    await dialog.getByLabel("Commande").fill("true");
    await dialog.getByRole("button", { name: "Ajouter" }).click();
    await dialog.getByText("une commande de ce nom existe déjà").waitFor();
    await screenshot(page, "commandes-dark");
    await dialog.getByRole("button", { name: "Fermer" }).click();

    await page.getByRole("button", { name: "Commandes ▾" }).click();
    const item = page.getByRole("menuitem", { name: /Calcul/ });
    assert.match(await item.textContent(), /echo commande-\$\(\(7\*6\)\)  ⏎$/);
    await screenshot(page, "menu-commandes-dark");
    await item.click();
    for (const i of [0, 1]) {
      await waitForText(page, i, "commande-42");
      await waitForText(page, i, "fin-2");
    }
  });

  test("un grand collage ne coupe pas la session", async () => {
    await page.getByRole("button", { name: "Synchro active (2)" }).click();
    const file = `/tmp/kiv-collage-${Date.now()}`;
    await run(page, 0, `stty -echo; cat > ${file}`);
    // 2000 lines of 50 characters: 102 000 bytes, more than one WebSocket message may carry.
    const line = "x".repeat(50);
    await panes(page).nth(0).locator(".xterm-helper-textarea").evaluate((area, text) => {
      const data = new DataTransfer();
      data.setData("text/plain", text);
      area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, Array(2000).fill(line).join("\n") + "\n");
    await page.keyboard.press("Control+D");
    await run(page, 0, `stty echo; echo taille=$(wc -c < ${file}); rm -f ${file}`);
    await waitForText(page, 0, "taille=102000", 60_000);
    assert.equal(await page.locator('#session-tabs .dot[data-mode="on"]').count(), 2);
  });

  test("la fin du shell distant, puis « Reconnecter » dans le même onglet", async () => {
    await run(page, 1, "exit");
    await waitForText(page, 1, "[Kiv] Session terminée.");
    assert.equal(await page.locator("#session-status").textContent(), "déconnecté");
    assert.equal(await page.locator("#session-tabs .session-tab").nth(1).getAttribute("title"), "déconnecté");
    await page.getByRole("button", { name: "Reconnecter" }).click();
    await waitConnected(page, 2);
    assert.equal(await page.locator("#session-reconnect").isHidden(), true);
    assert.equal((await terminalText(page, 1)).includes("Session terminée"), false, "le terminal repart vide");
  });

  test("un espace de travail enregistré survit au rechargement et se rouvre", async () => {
    await page.getByRole("button", { name: "Saisie synchronisée" }).click();
    const asked = answerNext(page, "Équipe web");
    await page.getByRole("button", { name: "Enregistrer l'espace" }).click();
    assert.deepEqual(await asked, { type: "prompt", message: "Nom de l'espace de travail :", defaultValue: "Mon espace" });
    await page.getByText("Espace de travail « Équipe web » enregistré : il est disponible dans la liste des machines.").waitFor();

    // Saving again under the same name in other letter case replaces it.
    await page.locator("#notice").waitFor({ state: "hidden" });
    const messages = [];
    const answer = async (dialog) => {
      messages.push(dialog.message());
      await dialog.accept(dialog.type() === "prompt" ? "équipe WEB" : undefined);
    };
    page.on("dialog", answer);
    await page.getByRole("button", { name: "Enregistrer l'espace" }).click();
    await page.getByText("Espace de travail « Équipe web » enregistré").waitFor();
    page.off("dialog", answer);
    assert.deepEqual(messages, [
      "Nom de l'espace de travail :",
      "L'espace « Équipe web » existe déjà. Le remplacer par les sessions ouvertes ?",
    ]);

    await page.reload();
    await page.locator(".workspace-card").first().waitFor();
    assert.equal(await page.locator("#open-sessions").isHidden(), true);
    const card = page.locator(".workspace-card");
    assert.equal(await card.count(), 1);
    assert.equal(await card.locator(".card-name").textContent(), "Équipe web");
    assert.equal(await card.locator(".workspace-facts").textContent(), "2 sessions · mosaïque · saisie synchronisée");
    assert.equal(await card.locator(".workspace-targets").textContent(), "web-1");

    await card.getByRole("button", { name: "Ouvrir" }).click();
    await page.locator("#screen-sessions").waitFor();
    await waitConnected(page, 2);
    assert.equal(await page.locator("#session-panes.grid").count(), 1);
    assert.equal(await page.locator("#session-sync").textContent(), "Synchro active (2)");
    await run(page, 0, "echo rouvert-$((5*5))");
    await waitForText(page, 1, "rouvert-25");
    await page.locator("#session-tabs .tab-close").first().click();
    await page.locator("#session-tabs .tab-close").first().click();
    await page.locator("#screen-app").waitFor();
    assert.equal(await page.locator("#open-sessions").isHidden(), true);
  });

  test("l'espace de travail se compose dans sa boîte de dialogue", async () => {
    await page.getByRole("button", { name: "Nouvel espace de travail" }).click();
    const dialog = page.locator("#dialog-workspace");
    await dialog.getByLabel("Nom").fill("Quatre");
    await dialog.getByRole("button", { name: "Enregistrer" }).click();
    await dialog.getByText("Choisissez au moins une machine.").waitFor();
    assert.deepEqual(await dialog.locator(".check-name").allTextContents(), ["db", "web-1", "web-2", "outils"]);
    for (const name of ["web-1", "web-2", "db", "outils"]) await dialog.getByLabel(name).check();
    await dialog.getByLabel("Mosaïque").check();
    await screenshot(page, "espace-de-travail-dark");
    await dialog.getByRole("button", { name: "Enregistrer" }).click();
    await dialog.waitFor({ state: "hidden" });
    const card = page.locator(".workspace-card").filter({ hasText: "Quatre" });
    assert.equal(await card.locator(".workspace-facts").textContent(), "4 sessions · mosaïque");
    assert.equal(await card.locator(".workspace-targets").textContent(), "db, web-1, web-2, outils");
  });

  test("une mosaïque de quatre terminaux dans les deux thèmes", async () => {
    const card = page.locator(".workspace-card").filter({ hasText: "Quatre" });
    await card.getByRole("button", { name: "Ouvrir" }).click();
    await waitConnected(page, 4);
    for (let i = 0; i < 4; i++) {
      await run(page, i, "clear; uname -sr; ls --color=always -l / | head -12; printf 'pr%s\\n' et");
      await waitForText(page, i, "pret");
    }
    await page.locator("#session-panes .pane").nth(0).click();
    await screenshot(page, "mosaique-4-dark");

    await goHome(page);
    await page.getByRole("button", { name: "Mon compte" }).click();
    await page.locator("#account-theme").selectOption("light");
    await page.getByRole("button", { name: "Fermer" }).click();
    await screenshot(page, "cibles-light");
    await page.getByRole("button", { name: /Sessions ouvertes/ }).click();
    await page.locator("#screen-sessions").waitFor();
    await screenshot(page, "mosaique-4-light");
    await page.evaluate(() => window.KivSessions.closeAll());
  });

  test("ni erreur de console ni violation de la CSP", () => {
    // The browser reports the refused duplicate snippet (409) by design.
    assert.deepEqual(problems.filter((p) => !/status of 409 \(Conflict\) \(.*\/api\/snippets\)$/.test(p)), []);
  });
});

describe("changement de son propre mot de passe", () => {
  test("les autres navigateurs sont déconnectés, celui-ci reste", async () => {
    await server.addUser("alice", PASSWORD);
    const here = await signedIn("alice");
    const there = await signedIn("alice", { secret: here.secret });

    const changed = await here.page.evaluate(async (current) => {
      const res = await fetch("/api/me/password", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ current, new: "un tout nouveau secret" }),
      });
      return res.status;
    }, PASSWORD);
    assert.equal(changed, 204);

    await there.page.reload();
    await there.page.locator("#form-login").waitFor();
    await here.page.reload();
    await here.page.locator("#panel-targets").waitFor();
    assert.equal(await here.page.locator("#me-name").textContent(), "alice");
    assert.equal(await here.page.locator("#targets-empty").textContent(),
      "Aucune cible ne vous est attribuée pour l'instant. Contactez un administrateur.");

    await here.context.close();
    await there.context.close();
    assert.deepEqual([...here.problems, ...there.problems], []);
  });
});
