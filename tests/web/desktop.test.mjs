// Live VNC desktops in the session view: headless Chromium against a real
// kiv serve, PostgreSQL and Xvnc, through noVNC.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, openPage, screenshot, signInByAPI, startServer } from "./harness.mjs";

const PASSWORD = "phrase-de-passe-solide";

let server;
let browser;

before(async () => {
  for (const name of ["KIV_TEST_VNC_PORT", "KIV_TEST_VNC_PASSWORD", "KIV_TEST_VNC_NOAUTH_PORT"]) {
    if (!process.env[name]) throw new Error(`${name} manquant : lancer scripts/test`);
  }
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

// The desktop of the active pane is drawn: noVNC connected and a canvas with a size.
async function waitDrawn(page) {
  await page.waitForFunction(() => {
    const canvas = document.querySelector("#session-panes .pane.active .desk-screen canvas");
    return document.querySelector('#session-tabs .session-tab.active .dot[data-mode="on"]') && canvas && canvas.width > 0 && canvas.height > 0;
  }, null, { timeout: 20_000 });
}

test("le bureau d'une cible VNC s'ouvre et s'affiche, dans les deux thèmes", async () => {
  let secret;
  for (const colorScheme of ["dark", "light"]) {
    const { page, context, problems } = await openPage(browser, { colorScheme });
    secret = await signInByAPI(context, server.url, "root", PASSWORD, secret);
    await page.goto(server.url);
    await page.locator("#panel-targets").waitFor();
    if (colorScheme === "dark") {
      await apiCall(page, "POST", "/api/admin/targets", {
        name: "poste",
        protocol: "vnc",
        host: "127.0.0.1",
        port: Number(process.env.KIV_TEST_VNC_PORT),
        auth_method: "password",
        secret: process.env.KIV_TEST_VNC_PASSWORD,
      });
      await page.reload();
    }
    const card = page.locator(".target-card").filter({ has: page.locator(".card-name", { hasText: /^poste$/ }) });
    await card.getByRole("button", { name: "Ouvrir le bureau" }).click();
    await page.locator("#screen-sessions").waitFor();
    await waitDrawn(page);
    assert.equal(await page.locator("#session-status").textContent(), `127.0.0.1:${process.env.KIV_TEST_VNC_PORT}`);
    assert.equal(await page.locator("#session-tabs .session-tab.active .proto").textContent(), "VNC");
    assert.ok(await page.locator("#keys-menu").isVisible());
    assert.ok(await page.locator(".desk-overlay").isHidden());

    await page.locator("#keys-menu .menu-button").click();
    assert.deepEqual(await page.locator("#keys-menu .menu-item").allTextContents(),
      ["Ctrl+Alt+Suppr", "Touche Windows", "Alt+Tab", "Ctrl+Échap", "Verrouiller (Windows+L)", "Impr. écran"]);
    await page.locator("#keys-menu .menu-item", { hasText: "Alt+Tab" }).click();
    assert.ok(await page.locator("#keys-menu .menu-list").isHidden());
    await screenshot(page, `desktop-${colorScheme}`);

    if (colorScheme === "light") {
      // A refused password: the desktop says so over its pane and offers to reconnect.
      await apiCall(page, "POST", "/api/admin/targets", {
        name: "poste refusé",
        protocol: "vnc",
        host: "127.0.0.1",
        port: Number(process.env.KIV_TEST_VNC_PORT),
        auth_method: "password",
        secret: "mauvais1",
      });
      await page.getByRole("button", { name: "Machines" }).click();
      await page.reload();
      const refused = page.locator(".target-card").filter({ has: page.locator(".card-name", { hasText: /^poste refusé$/ }) });
      await refused.getByRole("button", { name: "Ouvrir le bureau" }).click();
      await page.locator('#session-tabs .session-tab.active .dot[data-mode="off"]').waitFor({ timeout: 20_000 });
      const overlay = page.locator("#session-panes .pane.active .desk-overlay");
      assert.ok(await overlay.isVisible());
      assert.notEqual(await overlay.locator(".desk-overlay-text").textContent(), "");
      assert.ok(await page.locator("#session-reconnect").isVisible());
      await screenshot(page, "desktop-refused-light");
      // noVNC itself logs the refusal as a console error.
      const logged = problems.findIndex((p) => p.includes("Security negotiation failed") && p.includes("authentification VNC refusée"));
      assert.ok(logged >= 0);
      problems.splice(logged, 1);
    }
    assert.deepEqual(problems, []);
    await context.close();
  }
});
