// Sign-in screens, application shell and themes, in headless Chromium against
// a real kiv serve.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { currentStep, launchBrowser, openPage, screenshot, startServer, totp } from "./harness.mjs";

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const PASSWORD = "phrase-de-passe-solide";

async function login(page, username, password) {
  const form = page.locator("#form-login");
  await form.waitFor();
  await form.locator('input[name="username"]').fill(username);
  await form.locator('input[name="password"]').fill(password);
  await page.getByRole("button", { name: "Se connecter" }).click();
}

// enrol completes the first sign-in of a user with a code computed from the
// secret shown under "Saisie manuelle"; it returns the secret and the step used.
async function enrol(page, shot) {
  const form = page.locator("#form-enroll");
  await form.waitFor();
  await page.locator('#enroll-qr[src^="data:image/png;base64,"]').waitFor();
  await page.getByText("Saisie manuelle").click();
  const shown = await page.locator("#enroll-secret").textContent();
  assert.match(shown, /^([A-Z2-7]{4} ){7}[A-Z2-7]{4}$/, "secret en huit groupes de quatre");
  if (shot) await screenshot(page, shot);
  const secret = shown.replaceAll(" ", "");
  const step = currentStep();
  await form.locator('input[name="code"]').fill(totp(secret, step));
  await page.getByRole("button", { name: "Activer et continuer" }).click();
  await page.locator("#screen-app").waitFor();
  return { secret, step };
}

async function signedInAs(page, username) {
  await page.locator("#screen-app").waitFor();
  assert.equal(await page.locator("#me-name").textContent(), username);
  assert.equal(await page.locator("#screen-auth").isHidden(), true);
}

// holdMe keeps the answers of GET /api/me back until release() is called, so
// that the test sees the page as theme.js left it, before the router runs.
async function holdMe(page) {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  await page.route("**/api/me", async (route) => {
    await gate;
    await route.continue();
  });
  return async () => {
    release();
    await page.unrouteAll({ behavior: "wait" });
  };
}

const rootTheme = (page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
const storedTheme = (page) => page.evaluate(() => localStorage.getItem("kiv.theme"));

for (const [scheme, username] of [
  ["dark", "alice"],
  ["light", "bruno"],
]) {
  describe(`parcours de connexion (système ${scheme === "dark" ? "sombre" : "clair"})`, () => {
    let page;
    let problems;
    let enrolment;

    before(async () => {
      await server.addUser(username, PASSWORD);
      ({ page, problems } = await openPage(browser, { colorScheme: scheme }));
    });

    after(async () => {
      await page.context().close();
    });

    test("sans session, la page montre le formulaire de connexion", async () => {
      await page.goto(server.url);
      await page.locator("#form-login").waitFor();
      assert.equal(await page.title(), "Kiv");
      assert.equal(await page.locator("#screen-app").isHidden(), true);
      assert.equal(await page.locator('#form-login input[name="username"]').evaluate((el) => el === document.activeElement), true);
      await screenshot(page, `connexion-${scheme}`);
    });

    test("un mauvais mot de passe affiche l'erreur en français et garde la saisie", async () => {
      await login(page, username, "pas-le-bon-mot-de-passe");
      const error = page.locator("#screen-auth [data-error]");
      await error.waitFor();
      assert.equal(await error.textContent(), "identifiant ou mot de passe incorrect");
      assert.equal(await page.locator('#form-login input[name="username"]').inputValue(), username);
      await screenshot(page, `connexion-erreur-${scheme}`);
    });

    test("premier accès : enrôlement TOTP puis l'application", async () => {
      await login(page, username, PASSWORD);
      assert.equal(await page.locator("#screen-auth [data-error]").isHidden(), true);
      enrolment = await enrol(page, `enrolement-${scheme}`);
      await signedInAs(page, username);
      for (const tab of ["users", "groups", "sessions", "audit"]) {
        assert.equal(await page.locator(`[data-tab="${tab}"]`).isHidden(), true, `onglet ${tab} caché`);
      }
      assert.equal(await page.locator("#me-admin").isHidden(), true);
      assert.equal(await page.locator('[data-tab="targets"]').getAttribute("aria-selected"), "true");
      assert.equal(await rootTheme(page), null, "thème système par défaut");
      assert.equal(await storedTheme(page), "system");
      await screenshot(page, `application-${scheme}`);

      await page.getByRole("button", { name: "Mon compte" }).click();
      await page.locator("#dialog-account").waitFor();
      assert.equal(await page.locator("#account-theme").inputValue(), "system");
      await screenshot(page, `mon-compte-${scheme}`);
      await page.getByRole("button", { name: "Fermer" }).click();
      await page.locator("#dialog-account").waitFor({ state: "hidden" });
    });

    test("la déconnexion ramène au formulaire et ferme la session", async () => {
      await page.getByRole("button", { name: "Déconnexion" }).click();
      await page.locator("#form-login").waitFor();
      assert.equal((await page.request.get(server.url + "/api/me")).status(), 401);
    });

    test("la reconnexion demande le code, même après un rechargement", async () => {
      await login(page, username, PASSWORD);
      await page.locator("#form-mfa").waitFor();
      await page.reload();
      await page.locator("#form-mfa").waitFor();
      assert.equal(await page.locator("#form-login").isHidden(), true);
      await screenshot(page, `code-${scheme}`);

      await page.locator('#form-mfa input[name="code"]').fill(totp(enrolment.secret, enrolment.step));
      await page.getByRole("button", { name: "Valider" }).click();
      const error = page.locator("#screen-auth [data-error]");
      await error.waitFor();
      assert.equal(await error.textContent(), "code invalide", "un code déjà utilisé est refusé");

      await page.locator('#form-mfa input[name="code"]').fill(totp(enrolment.secret, enrolment.step + 1));
      await page.getByRole("button", { name: "Valider" }).click();
      await signedInAs(page, username);
      assert.equal(await error.isHidden(), true);
    });

    test("« Annuler » sur le code abandonne la connexion", async () => {
      await page.getByRole("button", { name: "Déconnexion" }).click();
      await login(page, username, PASSWORD);
      await page.locator("#form-mfa").waitFor();
      await page.getByRole("button", { name: "Annuler" }).click();
      await page.locator("#form-login").waitFor();
      assert.equal((await page.request.get(server.url + "/api/me")).status(), 401);
    });

    test("ni erreur de console ni violation de la CSP", () => {
      assert.deepEqual(problems, []);
    });
  });
}

describe("thèmes", () => {
  let page;
  let problems;

  before(async () => {
    await server.addUser("chloe", PASSWORD);
    ({ page, problems } = await openPage(browser, { colorScheme: "light" }));
    await page.goto(server.url);
    await login(page, "chloe", PASSWORD);
    await enrol(page);
  });

  after(async () => {
    await page.context().close();
  });

  async function choose(theme) {
    await page.getByRole("button", { name: "Mon compte" }).click();
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/me/prefs") && r.request().method() === "PUT");
    await page.locator("#account-theme").selectOption(theme);
    assert.equal((await saved).status(), 200);
    assert.equal(await page.locator("#dialog-account .dialog-error").isHidden(), true);
  }

  test("le thème choisi s'applique tout de suite et survit au rechargement", async () => {
    await choose("nord");
    assert.equal(await rootTheme(page), "nord");
    assert.equal(await background(page), "rgb(46, 52, 64)");
    await screenshot(page, "mon-compte-nord");
    await page.getByRole("button", { name: "Fermer" }).click();

    const release = await holdMe(page);
    await page.reload({ waitUntil: "domcontentloaded" });
    assert.equal(await rootTheme(page), "nord", "appliqué dès le chargement, depuis le navigateur");
    await release();
    await signedInAs(page, "chloe");
    assert.equal(await rootTheme(page), "nord");
    assert.equal(await storedTheme(page), "nord");
  });

  test("sans mémoire dans le navigateur, le thème vient du compte", async () => {
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await signedInAs(page, "chloe");
    assert.equal(await rootTheme(page), "nord");
    assert.equal(await storedTheme(page), "nord");
    assert.equal(await background(page), "rgb(46, 52, 64)");
  });

  test("« Système » retire l'attribut et suit l'ordinateur", async () => {
    await choose("system");
    await page.getByRole("button", { name: "Fermer" }).click();
    assert.equal(await rootTheme(page), null);
    assert.equal(await storedTheme(page), "system");
    assert.equal(await background(page), "rgb(243, 244, 246)");

    const release = await holdMe(page);
    await page.reload({ waitUntil: "domcontentloaded" });
    assert.equal(await rootTheme(page), "system");
    assert.equal(await background(page), "rgb(243, 244, 246)", "« system » se lit comme l'absence d'attribut");
    await release();
    await signedInAs(page, "chloe");
    assert.equal(await rootTheme(page), null);
  });

  test("ni erreur de console ni violation de la CSP", () => {
    assert.deepEqual(problems, []);
  });
});

describe("administrateur", () => {
  test("voit les onglets d'administration et le badge", async () => {
    await server.addUser("root", PASSWORD, { admin: true });
    const { page, problems } = await openPage(browser, { colorScheme: "dark" });
    await page.goto(server.url);
    await login(page, "root", PASSWORD);
    await enrol(page);
    await signedInAs(page, "root");
    for (const tab of ["users", "groups", "sessions", "audit"]) {
      assert.equal(await page.locator(`[data-tab="${tab}"]`).isVisible(), true, `onglet ${tab} visible`);
    }
    assert.equal(await page.locator("#me-admin").isVisible(), true);
    await page.getByRole("tab", { name: "Journal" }).click();
    assert.equal(await page.locator('[data-tab="audit"]').getAttribute("aria-selected"), "true");
    assert.equal(await page.locator("#panel-audit").evaluate((el) => el.hidden), false);
    assert.equal(await page.locator("#panel-targets").evaluate((el) => el.hidden), true);
    await screenshot(page, "application-admin-dark");
    await page.context().close();
    assert.deepEqual(problems, []);
  });
});
