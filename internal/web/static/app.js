// Kiv web client: router, sign-in, application shell and themes.
// Texts from the server or the user are always inserted with textContent,
// never as markup.
"use strict";

// ---------------------------------------------------------------------------
// Client state (nothing survives a reload except the browser storage keys)

let me = null;               // the GET /api/me answer of a full web session
let currentTab = "targets";  // tab kept for administrators across sign-ins

// Loaders of the application's panels, by tab name; each returns a promise.
const panelLoaders = {};

// ---------------------------------------------------------------------------
// HTTP

// api sends a same-origin request with the session cookie. A 204 answer
// gives undefined; any other answer is read as JSON (an unparsable answer
// counts as an empty object). A status outside 200–299 becomes an Error
// carrying the status and the server's French message.
async function api(method, path, body) {
  const options = { method, credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, options);
  } catch {
    const err = new Error("Serveur injoignable : vérifiez votre connexion.");
    err.status = 0;
    throw err;
  }
  if (res.status === 204) return undefined;
  let data;
  try {
    data = await res.json();
  } catch {
    data = {};
  }
  if (data === null || typeof data !== "object") data = {};
  if (!res.ok) {
    const text = typeof data.error === "string" && data.error ? data.error : "Erreur " + res.status;
    const err = new Error(text);
    err.status = res.status;
    throw err;
  }
  return data;
}

// ---------------------------------------------------------------------------
// Screens and error lines

function showScreen(name) {
  for (const el of document.querySelectorAll("[data-screen]")) {
    el.hidden = el.dataset.screen !== name;
  }
}

// showError puts the text in every error line of the page at once; an empty
// text hides them.
function showError(text) {
  for (const el of document.querySelectorAll("[data-error]")) {
    el.textContent = text || "";
    el.hidden = !text;
  }
}

function showDialogError(dialog, text) {
  const el = dialog.querySelector(".dialog-error");
  el.textContent = text || "";
  el.hidden = !text;
}

// handleAppError: a 401 means the web session is gone, so the router takes
// the user back to the sign-in; anything else is shown.
function handleAppError(err) {
  if (err && err.status === 401) {
    route();
    return;
  }
  showError(err && err.message ? err.message : String(err));
}

// ---------------------------------------------------------------------------
// Router

async function route(afterForm = false) {
  showError("");
  let who;
  try {
    who = await api("GET", "/api/me");
  } catch {
    me = null;
    showAuthView("login");
    return;
  }
  if (who.stage === "mfa") {
    me = null;
    showAuthView("mfa");
    return;
  }
  if (who.stage === "enroll") {
    me = null;
    await startEnroll(afterForm);
    return;
  }
  if (who.stage !== "full") {
    me = null;
    showAuthView("login");
    return;
  }
  me = who;
  applyTheme((who.prefs && who.prefs.theme) || "system");
  document.getElementById("me-name").textContent = who.username;
  for (const el of document.querySelectorAll("[data-admin]")) el.hidden = !who.is_admin;
  showScreen("app");
  refreshOpenSessions();
  selectTab(who.is_admin ? currentTab : "targets");
}

// ---------------------------------------------------------------------------
// Sign-in

function authForm(name) {
  return document.querySelector(`[data-auth-form="${name}"]`);
}

function showAuthView(name) {
  showScreen("auth");
  for (const form of document.querySelectorAll("[data-auth-form]")) {
    form.hidden = form.dataset.authForm !== name;
  }
  const first = authForm(name).querySelector("input");
  if (first) first.focus();
}

// Groups of four characters separated by single blanks.
function groupSecret(secret) {
  return (secret.match(/.{1,4}/g) || []).join(" ");
}

async function startEnroll(showFailure) {
  const qr = document.getElementById("enroll-qr");
  const secret = document.getElementById("enroll-secret");
  qr.removeAttribute("src");
  secret.textContent = "";
  showAuthView("enroll");
  try {
    const data = await api("POST", "/api/auth/totp/enroll", {});
    qr.src = data.qr;
    secret.textContent = groupSecret(String(data.secret || ""));
  } catch (err) {
    if (showFailure) showError(err.message);
  }
}

const authSteps = {
  login: (form) => ["/api/auth/login", { username: form.elements.username.value, password: form.elements.password.value }],
  mfa: (form) => ["/api/auth/totp/verify", { code: form.elements.code.value }],
  enroll: (form) => ["/api/auth/totp/enroll/confirm", { code: form.elements.code.value }],
};

async function submitAuthForm(form) {
  const button = form.querySelector('button[type="submit"]');
  const [path, body] = authSteps[form.dataset.authForm](form);
  button.disabled = true;
  showError("");
  try {
    await api("POST", path, body);
    form.reset();
    await route(true);
  } catch (err) {
    showError(err.message);
  } finally {
    button.disabled = false;
  }
}

async function signOut() {
  if (window.KivSessions) window.KivSessions.closeAll();
  try {
    await api("POST", "/api/auth/logout", {});
  } catch {
    // the router finds out whether a web session is left
  }
  await route();
}

// ---------------------------------------------------------------------------
// Application shell

function selectTab(tab) {
  currentTab = tab;
  for (const button of document.querySelectorAll("[data-tab]")) {
    const selected = button.dataset.tab === tab;
    button.classList.toggle("selected", selected);
    button.setAttribute("aria-selected", String(selected));
  }
  for (const panel of document.querySelectorAll("[data-panel]")) {
    panel.hidden = panel.dataset.panel !== tab;
  }
  showError("");
  const load = panelLoaders[tab];
  if (load) load().catch(handleAppError);
}

// The open-sessions button shows the number of open sessions, or hides.
function setOpenSessions(n) {
  document.getElementById("open-sessions").hidden = n === 0;
  document.getElementById("open-sessions-count").textContent = String(n);
}

function refreshOpenSessions() {
  setOpenSessions(window.KivSessions ? window.KivSessions.count() : 0);
}

// sessions.js is a module and may finish loading after this script.
function sessionsReady() {
  if (window.KivSessions) return Promise.resolve(window.KivSessions);
  return new Promise((resolve) => {
    window.addEventListener("kiv-sessions-ready", () => resolve(window.KivSessions), { once: true });
  });
}

window.KivHooks = {
  tools: () => (me && me.tools) || {},
  recording: () => (me && me.recording) || {},
  onHome() {
    showScreen("app");
    refreshOpenSessions();
  },
  onChange: setOpenSessions,
};

// ---------------------------------------------------------------------------
// Themes

function applyTheme(name) {
  if (name === "system") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", name);
  try {
    localStorage.setItem("kiv.theme", name);
  } catch {
    // storage disabled: the server keeps the choice
  }
  document.getElementById("account-theme").value = name;
  window.dispatchEvent(new Event("kiv-theme"));
}

async function chooseTheme(name) {
  const dialog = document.getElementById("dialog-account");
  showDialogError(dialog, "");
  applyTheme(name);
  try {
    const prefs = await api("PUT", "/api/me/prefs", { theme: name });
    if (me) me.prefs = prefs;
  } catch (err) {
    showDialogError(dialog, err.message);
  }
}

// ---------------------------------------------------------------------------
// Account dialog

function openAccountDialog() {
  const dialog = document.getElementById("dialog-account");
  showDialogError(dialog, "");
  dialog.showModal();
}

// ---------------------------------------------------------------------------
// Events

const appActions = {
  logout: signOut,
  account: openAccountDialog,
  "open-sessions": () => sessionsReady().then((s) => s.resume()),
};

document.addEventListener("click", (ev) => {
  const tab = ev.target.closest("[data-tab]");
  if (tab) {
    selectTab(tab.dataset.tab);
    return;
  }
  const el = ev.target.closest("[data-action]");
  const action = el && appActions[el.dataset.action];
  if (!action) return;
  ev.preventDefault();
  action(el);
});

for (const form of document.querySelectorAll("[data-auth-form]")) {
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    submitAuthForm(form);
  });
}

document.getElementById("account-theme").addEventListener("change", (ev) => chooseTheme(ev.target.value));

route();
