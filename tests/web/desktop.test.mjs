// Live VNC desktops in the session view: headless Chromium against a real
// kiv serve, PostgreSQL and Xvnc, through noVNC; how and when they ask their
// target for a new desktop size.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  addSSHTarget, apiCall, desktopSize, endedRecording, framesWithin, goHome, launchBrowser, openPage, ownXvnc, paneSize,
  resumeSessions, screenshot, signInByAPI, startServer, waitConnected, watchDesktops,
} from "./harness.mjs";

const PASSWORD = "phrase-de-passe-solide";

let server;
let browser;

before(async () => {
  for (const name of ["KIV_TEST_VNC_PORT", "KIV_TEST_VNC_PASSWORD"]) {
    if (!process.env[name]) throw new Error(`${name} manquant : lancer scripts/test`);
  }
  server = await startServer();
  browser = await launchBrowser();
  await server.addUser("root", PASSWORD, { admin: true });
  for (const name of ["espace", "repos0", "repos1", "repos2", "repos3", "liste", "mosaique", "console-large", "console-etroite"]) {
    await server.addUser(name, PASSWORD, { admin: true });
  }
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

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

    // Escape closes the menu and gives the focus back to its button.
    await page.locator("#keys-menu .menu-button").click();
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#keys-menu .menu-list").isHidden());
    assert.ok(await page.locator("#keys-menu .menu-button").evaluate((el) => el === document.activeElement));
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

// A target on an Xvnc of the test's own, which no other test resizes.
function addOwnTarget(page, name, xvnc) {
  return apiCall(page, "POST", "/api/admin/targets", {
    name,
    protocol: "vnc",
    host: "127.0.0.1",
    port: xvnc.port,
    auth_method: "none",
  });
}

// A signed-in page on the target list, with the desktop WebSockets watched.
async function desktopPage(user, options) {
  const opened = await openPage(browser, options);
  await signInByAPI(opened.context, server.url, user, PASSWORD);
  await opened.page.goto(server.url);
  await opened.page.locator("#panel-targets").waitFor();
  opened.desktops = watchDesktops(opened.page);
  return opened;
}

async function openDesktop(page, name) {
  const card = page.locator(".target-card").filter({ has: page.locator(".card-name", { hasText: new RegExp(`^${name}$`) }) });
  await card.getByRole("button", { name: "Ouvrir le bureau" }).click();
  await page.locator("#screen-sessions").waitFor();
  await waitDrawn(page);
}

// Pane widths that are not multiples of 4, at two pixel ratios: the desktop
// takes the pane's size, then nothing more is asked or sent.
test("un bureau VNC au repos ne demande rien et n'enregistre rien, quelle que soit la taille de son panneau", async () => {
  const cases = [[1366, 1], [1365, 1], [1363, 1], [1365, 1.25]];
  await Promise.all(cases.map(async ([width, deviceScaleFactor], i) => {
    const xvnc = ownXvnc();
    const name = `poste au repos ${i}`;
    const what = `panneau de la fenêtre de ${width} (×${deviceScaleFactor})`;
    const { page, context, problems, desktops } = await desktopPage(`repos${i}`, { viewport: { width, height: 768 }, deviceScaleFactor });
    try {
      await addOwnTarget(page, name, xvnc);
      await page.reload();
      await openDesktop(page, name);
      await desktops.settle();
      assert.deepEqual(await desktopSize(page), await paneSize(page), what);
      const from = Date.now();
      await page.waitForTimeout(10_000);
      const to = Date.now();
      assert.deepEqual(desktops.resizes(from), [], `demandes au repos, ${what}`);
      assert.equal(desktops.received(from), 0, `messages reçus au repos, ${what}`);
      await page.getByRole("button", { name: "Fermer" }).click();
      assert.deepEqual(framesWithin(await endedRecording(page, name), from, to), [], `images enregistrées au repos, ${what}`);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      xvnc.stop();
    }
  }));
});

test("un bureau VNC garde sa taille pendant que l'utilisateur est sur la liste des machines", async () => {
  const xvnc = ownXvnc();
  const { page, context, problems, desktops } = await desktopPage("liste");
  try {
    await addOwnTarget(page, "poste de la liste", xvnc);
    await addSSHTarget(page, "terminal de la liste");
    await page.reload();

    await openDesktop(page, "poste de la liste");
    await desktops.settle();
    const size = await desktopSize(page);
    assert.deepEqual(size, await paneSize(page));

    const from = Date.now();
    await goHome(page);
    await page.waitForTimeout(3000);
    assert.deepEqual(desktops.resizes(from), [], "demandes pendant la liste");
    await resumeSessions(page);
    await page.waitForTimeout(3000);
    // Another machine from the list, then back to the desktop's tab.
    await goHome(page);
    await page.locator(".target-card").filter({ hasText: "terminal de la liste" }).getByRole("button", { name: "Ouvrir le terminal" }).click();
    await waitConnected(page, 2);
    await page.locator("#session-tabs .session-tab").first().click();
    await page.waitForTimeout(3000);
    assert.deepEqual(desktops.resizes(from), [], "demandes après les allers-retours");
    assert.deepEqual(await desktopSize(page), size);

    // A window resized while the list is shown: one request on the way back.
    await goHome(page);
    const later = Date.now();
    await page.setViewportSize({ width: 1103, height: 700 });
    await page.waitForTimeout(2000);
    assert.deepEqual(desktops.resizes(later), [], "demandes pendant la liste");
    await resumeSessions(page);
    await desktops.settle();
    const pane = await paneSize(page);
    assert.deepEqual(desktops.resizes(later), [`${pane.w}×${pane.h}`]);
    assert.deepEqual(await desktopSize(page), pane);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    xvnc.stop();
  }
});

// Grid cells are not asked for: leaving the grid asks once, for the pane.
test("quitter la mosaïque redimensionne un bureau VNC une fois, à la taille de son panneau", async () => {
  const xvnc = ownXvnc();
  const { page, context, problems, desktops } = await desktopPage("mosaique");
  try {
    const desk = await addOwnTarget(page, "bureau de la mosaïque", xvnc);
    const term = await addSSHTarget(page, "terminal de la mosaïque");
    await apiCall(page, "POST", "/api/workspaces", {
      name: "Mosaïque",
      layout: "grid",
      sync: false,
      items: [{ target_id: desk.id, sync: false }, { target_id: term.id, sync: true }],
    });
    await page.reload();
    await page.locator(".workspace-card").filter({ hasText: "Mosaïque" }).getByRole("button", { name: "Ouvrir" }).click();
    await waitConnected(page, 2);
    await waitDrawn(page);
    await desktops.settle();
    assert.deepEqual(desktops.resizes(), [], "demandes dans la mosaïque");
    assert.deepEqual(await desktopSize(page), { w: 1024, h: 768 });

    const grid = page.getByRole("button", { name: "Mosaïque" });
    await grid.click();
    await desktops.settle();
    const pane = await paneSize(page);
    assert.deepEqual(desktops.resizes(), [`${pane.w}×${pane.h}`], "demandes en sortant de la mosaïque");
    assert.deepEqual(await desktopSize(page), pane);

    const from = Date.now();
    await grid.click();
    await page.waitForTimeout(2000);
    await grid.click();
    await page.waitForTimeout(3000);
    assert.deepEqual(desktops.resizes(from), [], "demandes après un aller-retour par la mosaïque");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    xvnc.stop();
  }
});

// Who resizes a shared desktop is whoever opens it last, as with any viewer:
// the second, narrow window asks for its pane, and the first one shows the
// new size scaled without asking back.
test("une console VNC partagée ouverte depuis une fenêtre étroite prend la taille de son panneau", async () => {
  const xvnc = ownXvnc();
  const wide = await desktopPage("console-large");
  const narrow = await desktopPage("console-etroite", { viewport: { width: 800, height: 600 } });
  try {
    await addOwnTarget(wide.page, "console partagée", xvnc);
    await wide.page.reload();
    await openDesktop(wide.page, "console partagée");
    await wide.desktops.settle();
    assert.deepEqual(await desktopSize(wide.page), await paneSize(wide.page));

    await narrow.page.reload();
    const from = Date.now();
    await openDesktop(narrow.page, "console partagée");
    await narrow.desktops.settle();
    await wide.desktops.settle();
    const pane = await paneSize(narrow.page);
    assert.ok(pane.w <= 800);
    assert.deepEqual(narrow.desktops.resizes(from), [`${pane.w}×${pane.h}`]);
    assert.deepEqual(await desktopSize(narrow.page), pane);
    assert.deepEqual(await desktopSize(wide.page), pane);
    assert.deepEqual(wide.desktops.resizes(from), []);

    const idle = Date.now();
    await narrow.page.waitForTimeout(5000);
    assert.deepEqual([...wide.desktops.resizes(idle), ...narrow.desktops.resizes(idle)], []);
    assert.deepEqual([...wide.problems, ...narrow.problems], []);
  } finally {
    await wide.context.close();
    await narrow.context.close();
    xvnc.stop();
  }
});

test("un espace de travail de deux terminaux et d'un bureau rouvre les trois", async () => {
  const { page, context, problems } = await openPage(browser);
  await signInByAPI(context, server.url, "espace", PASSWORD);
  await page.goto(server.url);
  await page.locator("#panel-targets").waitFor();
  const one = await addSSHTarget(page, "terminal un");
  const two = await addSSHTarget(page, "terminal deux");
  const desk = await apiCall(page, "POST", "/api/admin/targets", {
    name: "bureau de l'espace",
    protocol: "vnc",
    host: "127.0.0.1",
    port: Number(process.env.KIV_TEST_VNC_PORT),
    auth_method: "password",
    secret: process.env.KIV_TEST_VNC_PASSWORD,
  });
  await apiCall(page, "POST", "/api/workspaces", {
    name: "Mixte",
    layout: "tabs",
    sync: false,
    items: [{ target_id: one.id, sync: true }, { target_id: desk.id, sync: false }, { target_id: two.id, sync: true }],
  });
  await page.reload();
  const card = page.locator(".workspace-card").filter({ hasText: "Mixte" });
  assert.equal(await card.locator(".workspace-facts").textContent(), "3 sessions · onglets");
  await card.getByRole("button", { name: "Ouvrir" }).click();
  await page.locator("#screen-sessions").waitFor();
  await waitConnected(page, 3);
  assert.deepEqual(await page.locator("#session-tabs .proto").allTextContents(), ["SSH", "VNC", "SSH"]);
  assert.deepEqual(await page.locator("#session-tabs .label").allTextContents(), ["terminal un", "bureau de l'espace", "terminal deux"]);
  await page.locator("#session-tabs .session-tab").nth(1).click();
  await waitDrawn(page);
  await page.evaluate(() => window.KivSessions.closeAll());
  assert.deepEqual(problems, []);
  await context.close();
});
