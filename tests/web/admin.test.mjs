// The administrators' views in headless Chromium against a real kiv serve,
// PostgreSQL and OpenSSH's sshd: a user and a group created through their
// dialogs, an SSH target through the form with its host-key scan, the access
// sessions and the audit log; screenshots of each view in both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, screenshot, signInByAPI, sshdPeer, startServer } from "./harness.mjs";

const PASSWORD = "phrase-de-passe-solide";

let server;
let browser;
let sshd;
let rootSecret; // root's TOTP secret, enrolled by the first sign-in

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

async function signedInPage(username, colorScheme) {
  const opened = await openPage(browser, { colorScheme });
  rootSecret = await signInByAPI(opened.context, server.url, username, PASSWORD, rootSecret);
  await opened.page.goto(server.url);
  await opened.page.locator("#panel-targets").waitFor();
  return opened;
}

async function tab(page, name) {
  await page.getByRole("tab", { name }).click();
}

const dialog = (page, id) => page.locator(`#${id}`);

// The text of a dialog's error line once it shows.
async function errorOf(form) {
  const line = form.locator(".dialog-error");
  await line.waitFor();
  return line.textContent();
}

describe("administration", () => {
  let page;
  let problems;

  before(async () => {
    ({ page, problems } = await signedInPage("root", "dark"));
    page.on("dialog", (d) => d.accept());
  });

  after(async () => {
    await page.context().close();
  });

  test("un administrateur crée un utilisateur", async () => {
    await tab(page, "Utilisateurs");
    await page.getByRole("button", { name: "Nouvel utilisateur" }).click();
    const form = dialog(page, "dialog-user");
    await form.locator('input[name="username"]').fill("Alice");
    await form.getByRole("button", { name: "Générer" }).click();
    const generated = await form.locator('input[name="password"]').inputValue();
    assert.equal(generated.length, 18);
    assert.doesNotMatch(generated, /[lIO01]/);
    await form.locator('input[name="password"]').fill("court");
    await form.getByRole("button", { name: "Créer" }).click();
    assert.equal(await errorOf(form), "le mot de passe doit contenir au moins 12 caractères");
    await form.locator('input[name="password"]').fill(PASSWORD);
    await form.getByRole("button", { name: "Créer" }).click();
    await form.waitFor({ state: "hidden" });

    const alice = page.locator("#panel-users tr").filter({ hasText: "alice" });
    await alice.waitFor();
    assert.deepEqual(await alice.locator("td").allTextContents().then((cells) => cells.slice(0, 5)),
      ["alice", "Utilisateur", "à configurer", "actif", "—"]);
    const own = page.locator("#panel-users tr").filter({ hasText: "root (vous)" });
    assert.deepEqual(await own.locator("select option").allTextContents(),
      ["Actions…", "Définir un mot de passe…", "Réinitialiser la MFA"]);
    assert.deepEqual(await alice.locator("select option").allTextContents(),
      ["Actions…", "Rendre administrateur", "Désactiver", "Définir un mot de passe…", "Supprimer"]);

    await alice.locator("select").selectOption("disable");
    await alice.locator("td", { hasText: "désactivé" }).waitFor();
    await page.locator("#panel-users tr").filter({ hasText: "alice" }).locator("select").selectOption("enable");
    await alice.locator("td", { hasText: /^actif$/ }).waitFor();
  });

  test("un administrateur crée un groupe avec un membre", async () => {
    await tab(page, "Groupes");
    await page.getByText("Aucun groupe. Un groupe permet").waitFor();
    await page.getByRole("button", { name: "Nouveau groupe" }).click();
    const form = dialog(page, "dialog-group");
    await form.locator('input[name="name"]').fill("Exploitation");
    await form.locator('textarea[name="description"]').fill("Équipe d'astreinte");
    assert.deepEqual(await form.locator("#group-members .check-name").allTextContents(), ["alice", "root (admin)"]);
    assert.equal(await form.locator("#group-targets").textContent(), "Aucune cible");
    await form.locator("#group-members .check-row", { hasText: "alice" }).locator("input").check();
    await form.getByRole("button", { name: "Enregistrer" }).click();
    await form.waitFor({ state: "hidden" });
    const card = page.locator(".group-card", { hasText: "Exploitation" });
    assert.equal(await card.locator(".workspace-facts").textContent(), "1 membre · 0 cible");
  });

  test("un administrateur crée une cible SSH avec le relevé de clé d'hôte", async () => {
    await tab(page, "Cibles");
    await page.getByRole("button", { name: "Ajouter une cible" }).click();
    const form = dialog(page, "dialog-target");
    await form.waitFor();
    assert.equal(await page.locator("#target-title").textContent(), "Nouvelle cible");
    const port = form.locator('input[name="port"]');
    assert.equal(await port.inputValue(), "22");
    await form.locator('select[name="protocol"]').selectOption("rdp");
    assert.equal(await port.inputValue(), "3389");
    assert.equal(await page.locator("#hostkey-title").textContent(), "Certificat RDP de la cible");
    await form.locator('select[name="protocol"]').selectOption("ssh");
    await form.locator('select[name="auth_method"]').selectOption("key");
    await form.locator('select[name="protocol"]').selectOption("vnc");
    assert.equal(await form.locator('select[name="auth_method"]').inputValue(), "password");
    assert.equal(await form.locator('input[name="password"]').getAttribute("maxlength"), "8");
    assert.equal(await port.inputValue(), "5900");
    await form.locator('select[name="protocol"]').selectOption("ssh");

    await form.getByRole("button", { name: "Récupérer l'empreinte" }).click();
    assert.equal(await errorOf(form), "Renseignez d'abord l'adresse.");
    await form.locator('input[name="name"]').fill("bastion-test");
    await form.locator('input[name="host"]').fill(` ${sshd.host} `);
    await port.fill(String(sshd.port));
    await form.locator('input[name="username"]').fill(sshd.user);
    await form.locator('input[name="password"]').fill(sshd.password);
    await form.getByRole("button", { name: "Récupérer l'empreinte" }).click();
    await page.waitForFunction(() => document.getElementById("hostkey-fingerprint").textContent.startsWith("SHA256:"));
    await form.locator('select[name="folder"]').selectOption("__new__");
    await form.locator('input[name="new_folder"]').fill("Laboratoire");
    await form.locator("#target-access-groups .check-row", { hasText: "Exploitation" }).locator("input").check();
    assert.equal(await form.locator("#target-access-users").textContent(), "alice");

    const saved = page.waitForRequest((r) => r.url().endsWith("/api/admin/targets") && r.method() === "POST");
    await form.getByRole("button", { name: "Enregistrer" }).click();
    const body = (await saved).postDataJSON();
    assert.equal(body.folder, "Laboratoire");
    assert.equal(body.secret, sshd.password);
    assert.match(body.host_key, /^ssh-ed25519 |^ecdsa-|^ssh-rsa /);
    await form.waitFor({ state: "hidden" });
    const card = page.locator(".target-card", { hasText: "bastion-test" });
    await card.waitFor();
    assert.equal(await card.locator(".access").textContent(), "Accès : 1 groupe + admins");

    // Editing without touching the password keeps the stored one.
    await card.getByRole("button", { name: "Modifier" }).click();
    await form.waitFor();
    assert.equal(await page.locator("#target-title").textContent(), "Modifier « bastion-test »");
    assert.equal(await form.locator('input[name="password"]').inputValue(), "");
    assert.equal(await page.locator("#target-keep-hint").isVisible(), true);
    assert.equal(await form.locator('select[name="folder"]').inputValue(), "Laboratoire");
    const edited = page.waitForRequest((r) => r.url().includes("/api/admin/targets/") && r.method() === "PUT");
    await form.getByRole("button", { name: "Enregistrer" }).click();
    const editBody = (await edited).postDataJSON();
    assert.equal(editBody.secret, "");
    assert.deepEqual(editBody.access.groups.length, 1);
    await form.waitFor({ state: "hidden" });
  });

  test("le journal et les sessions montrent les actions", async () => {
    await tab(page, "Sessions");
    await page.getByText("Aucune session.").waitFor();

    // One terminal session, then its row with the replay of its recording.
    await tab(page, "Cibles");
    await page.locator(".target-card", { hasText: "bastion-test" }).getByRole("button", { name: "Ouvrir le terminal" }).click();
    await page.locator('#session-tabs .dot[data-mode="on"]').waitFor({ timeout: 20_000 });
    await page.evaluate(() => {
      window.KivSessions.closeAll();
      window.KivHooks.onHome();
    });
    const replay = page.locator("#panel-sessions").getByRole("button", { name: /^Rejouer · \d+ (o|Ko)$/ });
    for (let i = 0; i < 50 && !(await replay.isVisible()); i++) {
      await tab(page, "Sessions");
      await page.locator("#access-sessions table").waitFor();
      await page.waitForTimeout(200);
    }
    const cells = await page.locator("#access-sessions tbody tr").first().locator("td").allTextContents();
    assert.deepEqual(cells.slice(1, 3), ["root", "bastion-test"]);
    await replay.click();
    await page.locator("#screen-replay").waitFor();
    assert.equal(await page.locator("#replay-title").textContent(), "root → bastion-test");
    await page.getByRole("button", { name: "Fermer" }).click();
    await page.locator("#screen-app").waitFor();

    await tab(page, "Journal");
    await page.locator("#panel-audit tbody tr").first().waitFor();
    const events = await page.locator("#panel-audit tbody td:nth-child(3)").allTextContents();
    for (const event of ["user.created", "user.disable", "user.enable", "group.created"]) {
      assert.ok(events.includes(event), `${event} dans ${events.join(", ")}`);
    }
    assert.ok(events.some((e) => e.startsWith("target.")), events.join(", "));
    // The one console error expected: the refused short password.
    const refused = /status of 400 .*\/api\/admin\/users\)$/;
    assert.deepEqual(problems.filter((p) => !refused.test(p)), []);
  });

  test("mot de passe défini par un administrateur", async () => {
    await tab(page, "Utilisateurs");
    const alice = page.locator("#panel-users tr").filter({ hasText: "alice" });
    await alice.locator("select").selectOption("password");
    const form = dialog(page, "dialog-account");
    assert.equal(await page.locator("#account-title").textContent(), "Mot de passe de « alice »");
    assert.equal(await page.locator("#account-theme-box").isVisible(), false);
    await form.locator('input[name="new"]').fill("nouveau-secret-solide");
    await form.locator('input[name="confirm"]').fill("autre-chose-encore");
    await form.getByRole("button", { name: "Changer le mot de passe" }).click();
    assert.equal(await errorOf(form), "Les deux mots de passe ne correspondent pas.");
    await form.locator('input[name="confirm"]').fill("nouveau-secret-solide");
    await form.getByRole("button", { name: "Changer le mot de passe" }).click();
    await form.waitFor({ state: "hidden" });
    const login = await page.request.post(server.url + "/api/auth/login", { data: { username: "alice", password: "nouveau-secret-solide" } });
    assert.equal(login.status(), 200);
  });
});

describe("captures des vues d'administration", () => {
  test("chaque vue dans les deux thèmes", async () => {
    const { page, problems } = await signedInPage("root", "dark");
    const views = [["Utilisateurs", "users", "utilisateurs"], ["Groupes", "groups", "groupes"], ["Sessions", "sessions", "sessions"], ["Journal", "audit", "journal"]];
    // The theme is the system's, so the browser's colour scheme chooses it.
    for (const scheme of ["dark", "light"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, panel, file] of views) {
        await tab(page, name);
        await page.locator(`#panel-${panel}`).locator("table, .empty, .group-card").first().waitFor();
        await screenshot(page, `admin-${file}-${scheme}`);
      }
      await tab(page, "Utilisateurs");
      await page.getByRole("button", { name: "Nouvel utilisateur" }).click();
      await screenshot(page, `admin-nouvel-utilisateur-${scheme}`);
      await page.locator("#dialog-user").getByRole("button", { name: "Annuler" }).click();
      await tab(page, "Groupes");
      await page.locator(".group-card").getByRole("button", { name: "Modifier" }).click();
      await page.locator("#dialog-group").waitFor();
      await screenshot(page, `admin-groupe-${scheme}`);
      await page.locator("#dialog-group").getByRole("button", { name: "Annuler" }).click();
      await tab(page, "Cibles");
      await page.locator(".target-card").getByRole("button", { name: "Modifier" }).click();
      await page.locator("#dialog-target").waitFor();
      await screenshot(page, `admin-cible-${scheme}`);
      await page.locator("#dialog-target").getByRole("button", { name: "Annuler" }).click();
      await page.getByRole("button", { name: "Mon compte" }).click();
      await screenshot(page, `admin-mon-compte-${scheme}`);
      await page.locator("#dialog-account").getByRole("button", { name: "Fermer" }).click();
    }
    assert.deepEqual(problems, []);
    await page.context().close();
  });
});
