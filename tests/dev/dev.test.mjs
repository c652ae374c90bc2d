// scripts/dev as a newcomer runs it: it builds what it serves (kiv and, beside
// it, the RDP bridge kiv-rdp), starts its own PostgreSQL in a folder of its
// own and serves on a free port; the administrator that its message tells how
// to add signs in, adds an RDP target (the FreeRDP shadow server of
// scripts/peers/rdp) and opens its desktop in headless Chromium.
// On a fresh clone (CI), this is the dev run's first build.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { addUser, apiCall, freePort, launchBrowser, openPage, signInByAPI, waitHealthy } from "../web/harness.mjs";

const root = new URL("../../", import.meta.url).pathname;
const PASSWORD = "phrase-de-passe-solide";
// The environment without the tests' KIV_ variables: the dev run has its own.
const plainEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("KIV_")));

let dir;
let dev;
let output = "";
let url;
let browser;

before(async () => {
  for (const name of ["KIV_TEST_RDP_PORT", "KIV_TEST_RDP_USER", "KIV_TEST_RDP_PASSWORD"]) {
    if (!process.env[name]) throw new Error(`${name} manquant : lancer scripts/test`);
  }
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "kiv-dev-"));
  fs.chmodSync(dir, 0o755); // the cluster's user enters it
  const listen = `127.0.0.1:${await freePort()}`;
  url = `http://${listen}`;
  const env = { ...plainEnv, KIV_DEV_LISTEN: listen, KIV_DEV_DIR: dir };
  // A process group of its own, stopped as Ctrl-C would stop it.
  dev = spawn(path.join(root, "scripts/dev"), [], { cwd: root, env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  dev.stdout.on("data", (d) => (output += d));
  dev.stderr.on("data", (d) => (output += d));
  // The first run builds both programs: minutes on a fresh clone.
  await waitHealthy(url, dev, () => output, { what: "scripts/dev", limit: 45 * 60_000 });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (dev && dev.exitCode === null && dev.signalCode === null) {
    const exited = new Promise((resolve) => dev.on("close", resolve));
    process.kill(-dev.pid, "SIGINT");
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(resolve, 60_000, "late")));
    if ((await Promise.race([exited, late])) === "late") process.kill(-dev.pid, "SIGKILL");
    clearTimeout(timer);
  }
  if (dir) {
    // Stopped by scripts/dev on its way out, unless it was killed.
    execFileSync(path.join(root, "scripts/peers/postgres"), ["stop", path.join(dir, "pg")]);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("scripts/dev construit kiv et kiv-rdp, et un bureau RDP s'ouvre par le serveur qu'il lance", async () => {
  // The command that the dev run's message gives for the first administrator.
  const named = output.match(/KIV_CONFIG=(\S+) (\S+) user add <nom> --admin/);
  assert.ok(named, `message de scripts/dev sans la commande du premier administrateur :\n${output}`);
  const [, config, kiv] = named;
  assert.equal(kiv, path.join(root, "build/cmd/kiv/kiv"));
  assert.ok(fs.existsSync(path.join(path.dirname(kiv), "kiv-rdp")), "kiv-rdp absent à côté de kiv");
  await addUser(kiv, { ...plainEnv, KIV_CONFIG: config }, "root", PASSWORD, { admin: true });

  const { page, context, problems } = await openPage(browser);
  try {
    await signInByAPI(context, url, "root", PASSWORD);
    await page.goto(url);
    await page.locator("#panel-targets").waitFor();
    // The certificate's fingerprint, read by kiv-rdp's probe.
    const port = Number(process.env.KIV_TEST_RDP_PORT);
    const scan = await apiCall(page, "POST", "/api/admin/targets/scan", { host: "127.0.0.1", port, protocol: "rdp" });
    await apiCall(page, "POST", "/api/admin/targets", {
      name: "poste dev",
      protocol: "rdp",
      host: "127.0.0.1",
      port,
      username: process.env.KIV_TEST_RDP_USER,
      auth_method: "password",
      secret: process.env.KIV_TEST_RDP_PASSWORD,
      host_key: scan.host_key,
      keyboard_layout: "us",
    });
    await page.reload();
    const card = page.locator(".target-card").filter({ has: page.locator(".card-name", { hasText: /^poste dev$/ }) });
    await card.getByRole("button", { name: "Ouvrir le bureau" }).click();
    await page.waitForFunction(() => document.querySelector('#session-tabs .session-tab.active .dot[data-mode="on"]'), null, { timeout: 120_000 });
    assert.equal(await page.locator("#session-status").textContent(), `127.0.0.1:${port}`);
    await page.getByRole("button", { name: "Fermer" }).click();
    await page.locator("#screen-app").waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
