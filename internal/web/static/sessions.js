// Open sessions of the session view: SSH terminals and VNC or RDP desktops in
// tabs or in a grid, with synchronized input, the command snippets, desktop
// key combinations, the file panels and saving the open set as a workspace.
// Texts from the server or the user are inserted as text, never as markup.
import RFB from "/vendor/novnc/core/rfb.js";
import { DeskClipboard } from "/clipboard.js";
import { DeskSize } from "/desksize.js";
import { createFilePanels } from "/files.js";

// Terminal input goes out in binary messages of at most this many bytes: the
// server ends a session on a message above 64 KiB, and a paste can be larger.
const MAX_INPUT_MESSAGE = 32 * 1024;

const ANSI_KEYS = [
  "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
  "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite",
];

const ANSI_COLOURS = {
  nord: ["#3b4252", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#88c0d0", "#e5e9f0",
    "#4c566a", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#8fbcbb", "#eceff4"],
  dracula: ["#21222c", "#ff5555", "#50fa7b", "#f1fa8c", "#bd93f9", "#ff79c6", "#8be9fd", "#f8f8f2",
    "#6272a4", "#ff6e6e", "#69ff94", "#ffffa5", "#d6acff", "#ff92df", "#a4ffff", "#ffffff"],
  gruvbox: ["#282828", "#cc241d", "#98971a", "#d79921", "#458588", "#b16286", "#689d6a", "#a89984",
    "#928374", "#fb4934", "#b8bb26", "#fabd2f", "#83a598", "#d3869b", "#8ec07c", "#ebdbb2"],
  solarized: ["#073642", "#dc322f", "#859900", "#b58900", "#268bd2", "#d33682", "#2aa198", "#eee8d5",
    "#002b36", "#cb4b16", "#586e75", "#657b83", "#839496", "#6c71c4", "#93a1a1", "#fdf6e3"],
};

const PROTOCOL_NAMES = { ssh: "SSH", vnc: "VNC", rdp: "RDP" };

// Desktop key combinations: keys pressed in this order, released in reverse.
const COMBOS = {
  cad: { text: "Ctrl+Alt+Suppr" },
  win: { text: "Touche Windows", keys: [[0xffeb, "MetaLeft"]] },
  alttab: { text: "Alt+Tab", keys: [[0xffe9, "AltLeft"], [0xff09, "Tab"]] },
  ctrlesc: { text: "Ctrl+Échap", keys: [[0xffe3, "ControlLeft"], [0xff1b, "Escape"]] },
  winl: { text: "Verrouiller (Windows+L)", keys: [[0xffeb, "MetaLeft"], [0x6c, "KeyL"]] },
  print: { text: "Impr. écran", keys: [[0xff61, "PrintScreen"]] },
};

const encoder = new TextEncoder();
const hooks = window.KivHooks;
const $ = (id) => document.getElementById(id);

const view = {
  sessions: [],      // in tab order
  active: null,
  layout: storedLayout(),
  syncOn: false,
  snippets: [],      // last list loaded
  editingSnippet: null,
  nextId: 1,
};

const panels = createFilePanels({
  active: () => view.active,
  grid: isGrid,
  api,
  tools: () => hooks.tools(),
  changed() {
    renderToolbar();
    refitAll();
  },
});

function storedLayout() {
  try {
    return localStorage.getItem("kiv.layout") === "grid" ? "grid" : "tabs";
  } catch {
    return "tabs";
  }
}

function storeLayout() {
  try {
    localStorage.setItem("kiv.layout", view.layout);
  } catch {
    // storage disabled: the layout starts as tabs next time
  }
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// api: same cookie and error rule as the application's; JSON is read from
// every answer (a 204 gives an empty object) and callers set the JSON header.
async function api(path, options = {}) {
  let res;
  try {
    res = await fetch(path, { credentials: "same-origin", ...options });
  } catch {
    const err = new Error("Serveur injoignable : vérifiez votre connexion.");
    err.status = 0;
    throw err;
  }
  let data = {};
  if (res.status !== 204) {
    try {
      data = await res.json();
    } catch {
      data = {};
    }
  }
  if (data === null || typeof data !== "object") data = {};
  if (!res.ok) {
    const err = new Error(typeof data.error === "string" && data.error ? data.error : "Erreur " + res.status);
    err.status = res.status;
    throw err;
  }
  return data;
}

function sendJSON(method, path, body) {
  return api(path, { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

// 16 random bytes as 32 lower-case hexadecimal characters.
function randomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function socketURL(path) {
  return `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}${path}`;
}

// Terminal colours follow the page's theme variables.
function termTheme() {
  const css = getComputedStyle(document.documentElement);
  const get = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
  const theme = {
    background: get("--term-bg", "#0b0e13"),
    foreground: get("--term-fg", "#e6e9ef"),
    cursor: get("--term-cursor", "#5fb3a1"),
    selectionBackground: get("--term-selection", "#2a3a37"),
  };
  const colours = ANSI_COLOURS[document.documentElement.getAttribute("data-theme")];
  if (colours) colours.forEach((colour, i) => (theme[ANSI_KEYS[i]] = colour));
  return theme;
}

function monoFont() {
  return getComputedStyle(document.documentElement).getPropertyValue("--mono").trim() || "monospace";
}

// Server texts written into a terminal lose their control characters.
function printable(text) {
  return String(text).replace(/[\u0000-\u001f\u007f-\u009f]/g, " ");
}

function sshSessions() {
  return view.sessions.filter((s) => s.kind === "ssh");
}

// 1 session: 1 column; up to 4: 2; up to 9: 3; more: 4.
function gridColumns(n) {
  if (n <= 1) return 1;
  if (n <= 4) return 2;
  if (n <= 9) return 3;
  return 4;
}

// ---------------------------------------------------------------------------
// Terminal sessions

// What terminals and desktops share: the tab, the pane and the status.
class Session {
  constructor(target, kind) {
    this.id = view.nextId++;
    this.kind = kind;
    this.target = target;
    this.mode = "";
    this.statusText = "connexion…";
    this.recorded = false;
    const k = view.sessions.filter((s) => s.target.id === target.id).length;
    this.label = k ? `${target.name} ${k + 1}` : target.name;
    this.transferId = null;
    this.panel = null; // the file panel open for this session: "sftp", "files" or none
  }

  buildTab() {
    this.tab = element("div", "session-tab");
    this.tab.setAttribute("role", "tab");
    this.tab.dataset.action = "session-activate";
    this.tab.dataset.session = String(this.id);
    this.tabDot = element("span", "dot");
    this.tabRec = element("span", "rec", "●");
    this.tabRec.title = "Session enregistrée";
    this.tabRec.hidden = true;
    const close = actionButton("✕", "session-close-tab", { session: String(this.id) }, "tab-close");
    close.title = "Fermer cette session";
    this.tab.append(this.tabDot, element("span", "proto", PROTOCOL_NAMES[this.target.protocol]), element("span", "label", this.label), this.tabRec, close);
    $("session-tabs").append(this.tab);
  }

  buildPane(...extra) {
    this.pane = element("section", "pane");
    this.pane.dataset.session = String(this.id);
    const head = element("header", "pane-head");
    this.paneDot = element("span", "dot");
    head.append(this.paneDot, element("span", "proto", PROTOCOL_NAMES[this.target.protocol]), element("span", "label", this.label), ...extra);
    this.body = element("div", "pane-body");
    this.pane.append(head, this.body);
    this.pane.addEventListener("pointerdown", () => {
      if (view.active !== this) activate(this);
    });
    $("session-panes").append(this.pane);
  }

  setStatus(mode, text) {
    this.mode = mode;
    this.statusText = text;
    this.tab.title = text;
    for (const dot of [this.tabDot, this.paneDot]) dot.dataset.mode = mode;
    this.tabRec.hidden = !this.recorded;
    if (view.active === this) renderToolbar();
  }
}

class SshSession extends Session {
  constructor(target) {
    super(target, "ssh");
    this.sync = true;
    this.cwd = ""; // the remote folder of the SFTP panel, unknown until listed
    this.socket = null;
    this.listeners = [];
    this.buildTab();
    this.buildSshPane();
  }

  buildSshPane() {
    const sync = element("label", "pane-sync");
    sync.title = "Inclure ce terminal dans la saisie synchronisée";
    this.syncBox = document.createElement("input");
    this.syncBox.type = "checkbox";
    this.syncBox.checked = this.sync;
    this.syncBox.addEventListener("change", () => {
      this.sync = this.syncBox.checked;
      renderSync();
      renderToolbar();
    });
    sync.append(this.syncBox, " synchro");
    this.buildPane(sync);
  }

  // Creates the emulator once the pane has its place in the layout.
  start() {
    this.term = new Terminal({
      cursorBlink: true,
      fontFamily: monoFont(),
      fontSize: 14,
      scrollback: 5000,
      theme: termTheme(),
    });
    this.fit = new FitAddon.FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(this.body);
    this.fitNow();
    this.connect();
  }

  fitNow() {
    if (this.term && this.body.clientWidth > 0 && this.body.clientHeight > 0) this.fit.fit();
  }

  isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  connect() {
    this.recorded = false;
    this.setStatus("", "connexion…");
    this.transferId = hooks.tools().sftp ? randomId() : null;
    if (view.active === this) panels.show();
    const query = new URLSearchParams({ cols: this.term.cols, rows: this.term.rows });
    if (this.transferId) query.set("t", this.transferId);
    const ws = new WebSocket(socketURL(`/api/targets/${this.target.id}/ssh?${query}`));
    ws.binaryType = "arraybuffer";
    this.socket = ws;
    const sent = { cols: this.term.cols, rows: this.term.rows };

    this.listeners = [
      this.term.onData((text) => this.input(encoder.encode(text))),
      this.term.onBinary((text) => this.input(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff))),
      this.term.onResize(({ cols, rows }) => {
        if (this.socket === ws && this.isOpen()) ws.send(JSON.stringify({ type: "resize", cols, rows }));
      }),
    ];
    ws.onopen = () => {
      // The layout may have changed the size while the socket was opening.
      if (this.socket === ws && (this.term.cols !== sent.cols || this.term.rows !== sent.rows)) {
        ws.send(JSON.stringify({ type: "resize", cols: this.term.cols, rows: this.term.rows }));
      }
    };
    ws.onmessage = (ev) => {
      if (this.socket !== ws) return;
      if (typeof ev.data !== "string") {
        this.term.write(new Uint8Array(ev.data));
        return;
      }
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (msg.type === "connected") {
        this.recorded = Boolean(msg.recording);
        this.setStatus("on", `${this.target.username}@${this.target.host}`);
        panels.connected(this);
      } else if (msg.type === "error") {
        const text = String(msg.message || "");
        this.term.write(`\r\n\x1b[31m[Kiv] ${printable(text)}\x1b[0m\r\n`);
        this.setStatus("off", text);
      }
    };
    ws.onclose = () => {
      if (this.socket !== ws) return;
      this.stopListening();
      if (this.mode === "on") {
        this.term.write("\r\n\x1b[90m[Kiv] Session terminée.\x1b[0m\r\n");
        this.setStatus("off", "déconnecté");
      } else if (this.mode === "") {
        this.setStatus("off", "connexion impossible");
      }
    };
  }

  stopListening() {
    for (const listener of this.listeners) listener.dispose();
    this.listeners = [];
  }

  // Keystrokes and pastes: to every synchronized terminal when this one takes
  // part in synchronized input, else to this one.
  input(bytes) {
    const receivers = view.syncOn && this.sync ? sshSessions().filter((s) => s.sync && s.isOpen()) : [this];
    for (const session of receivers) session.send(bytes);
  }

  send(bytes) {
    if (!this.isOpen()) return;
    for (let at = 0; at < bytes.length; at += MAX_INPUT_MESSAGE) {
      this.socket.send(bytes.subarray(at, at + MAX_INPUT_MESSAGE));
    }
  }

  disconnect() {
    const ws = this.socket;
    this.socket = null;
    this.stopListening();
    if (ws) ws.close();
  }

  reconnect() {
    this.disconnect();
    this.term.reset();
    this.connect();
  }

  focus() {
    this.term.focus();
  }

  applyTheme() {
    this.term.options.theme = termTheme();
  }

  destroy() {
    this.disconnect();
    this.term.dispose();
    this.tab.remove();
    this.pane.remove();
  }
}

// A VNC or RDP desktop in noVNC's viewer over the desktop WebSocket.
class DeskSession extends Session {
  constructor(target) {
    super(target, "desk");
    this.rfb = null;
    this.connected = false;
    this.refused = false;
    this.buildTab();
    this.buildPane();
    this.overlayText = element("p", "desk-overlay-text");
    this.overlay = element("div", "desk-overlay");
    this.overlay.append(this.overlayText, actionButton("Reconnecter", "session-reconnect-pane", { session: String(this.id) }, "primary"));
    this.overlay.hidden = true;
    this.body.classList.add("desk-body");
    this.body.append(this.overlay);
    this.clipboard = new DeskClipboard(this, hooks);
    this.size = new DeskSize(this.body, target.protocol, isGrid, () => this.rfb);
  }

  start() {
    this.connect();
  }

  setStatus(mode, text) {
    super.setStatus(mode, text);
    this.overlayText.textContent = text;
    this.overlay.hidden = mode !== "off";
  }

  connect() {
    this.screen?.remove();
    this.screen = element("div", "desk-screen");
    this.body.prepend(this.screen);
    this.clipboard.forget();
    this.clipboard.watch(this.screen);
    this.connected = false;
    this.refused = false;
    this.recorded = Boolean(hooks.recording().vnc);
    this.setStatus("", "connexion…");
    // An RDP session's transfer folder is the drive the target sees.
    this.transferId = this.target.protocol === "rdp" && hooks.tools().file_transfer ? randomId() : null;
    if (view.active === this) panels.show();
    const size = this.size.paneSize();
    const query = new URLSearchParams({ w: size.w, h: size.h });
    if (this.transferId) query.set("t", this.transferId);
    const rfb = new RFB(this.screen, socketURL(`/api/targets/${this.target.id}/vnc?${query}`), { wsProtocols: ["binary"] });
    this.rfb = rfb;
    rfb.scaleViewport = true;
    this.size.attach(this.screen);
    rfb.background = termTheme().background;
    rfb.focusOnClick = true;
    rfb.addEventListener("connect", () => {
      if (this.rfb !== rfb) return;
      this.connected = true;
      this.size.connected();
      this.setStatus("on", `${this.target.host}:${this.target.port}`);
      if (view.active === this) rfb.focus();
      panels.connected(this);
    });
    rfb.addEventListener("clipboard", (ev) => {
      if (this.rfb === rfb) this.clipboard.received(ev.detail.text);
    });
    rfb.addEventListener("securityfailure", (ev) => {
      if (this.rfb !== rfb) return;
      this.refused = true;
      this.setStatus("off", ev.detail.reason || "connexion refusée");
    });
    rfb.addEventListener("disconnect", () => {
      if (this.rfb !== rfb) return;
      this.rfb = null; // ended: nothing more to disconnect
      const was = this.connected;
      this.connected = false;
      if (!this.refused) this.setStatus("off", was ? "déconnecté" : "connexion impossible");
    });
  }

  disconnect() {
    const rfb = this.rfb;
    this.rfb = null;
    this.connected = false;
    if (rfb) rfb.disconnect();
  }

  reconnect() {
    this.disconnect();
    this.connect();
  }

  fitNow() {
    this.size.fit();
  }

  sendCombo(name) {
    const combo = COMBOS[name];
    if (!this.connected || !combo) return;
    if (!combo.keys) {
      this.rfb.sendCtrlAltDel();
    } else {
      for (const [keysym, code] of combo.keys) this.rfb.sendKey(keysym, code, true);
      for (const [keysym, code] of [...combo.keys].reverse()) this.rfb.sendKey(keysym, code, false);
    }
    this.rfb.focus();
  }

  focus() {
    if (this.rfb) this.rfb.focus();
  }

  isActive() {
    return view.active === this;
  }

  applyTheme() {
    if (this.rfb) this.rfb.background = termTheme().background;
  }

  destroy() {
    this.clipboard.forget();
    this.disconnect();
    this.size.disconnect();
    this.tab.remove();
    this.pane.remove();
  }
}

// ---------------------------------------------------------------------------
// Tabs, layout and toolbar

function sessionByID(id) {
  return view.sessions.find((s) => s.id === Number(id));
}

function activate(session) {
  if (view.active && view.active !== session) {
    view.active.pane.classList.remove("active");
    view.active.tab.classList.remove("active");
    view.active.tab.setAttribute("aria-selected", "false");
  }
  view.active = session;
  session.pane.classList.add("active");
  session.tab.classList.add("active");
  session.tab.setAttribute("aria-selected", "true");
  closeMenus();
  panels.show();
  renderToolbar();
  renderSync();
  requestAnimationFrame(() => {
    for (const s of view.sessions) s.fitNow();
    if (view.active === session) session.focus();
  });
  session.tab.scrollIntoView({ block: "nearest", inline: "nearest" });
}

function isGrid() {
  return view.layout === "grid" && view.sessions.length > 1;
}

function applyLayout() {
  const panes = $("session-panes");
  const grid = isGrid();
  panes.classList.toggle("grid", grid);
  panes.classList.toggle("tabs", !grid);
  if (grid) {
    const columns = gridColumns(view.sessions.length);
    panes.style.gridTemplateColumns = `repeat(${columns}, minmax(0, 1fr))`;
    panes.style.gridTemplateRows = `repeat(${Math.ceil(view.sessions.length / columns)}, minmax(0, 1fr))`;
  } else {
    panes.style.gridTemplateColumns = "";
    panes.style.gridTemplateRows = "";
  }
  panels.show();
  refitAll();
}

function refitAll() {
  requestAnimationFrame(() => {
    for (const session of view.sessions) session.fitNow();
  });
}

// Synchronized input needs two terminals; the panes that receive it are marked.
function renderSync() {
  if (sshSessions().length < 2) view.syncOn = false;
  for (const session of view.sessions) {
    session.pane.classList.toggle("synced", view.syncOn && session.kind === "ssh" && session.sync);
  }
}

function syncedCount() {
  return sshSessions().filter((s) => s.sync).length;
}

function renderToolbar() {
  const active = view.active;
  $("session-status").textContent = active ? active.statusText : "";
  $("session-status").dataset.mode = active ? active.mode : "";
  const grid = $("session-grid");
  grid.hidden = view.sessions.length < 2;
  grid.setAttribute("aria-pressed", String(view.layout === "grid"));
  const sync = $("session-sync");
  sync.hidden = sshSessions().length < 2;
  sync.textContent = view.syncOn ? `Synchro active (${syncedCount()})` : "Saisie synchronisée";
  sync.classList.toggle("warn", view.syncOn);
  sync.setAttribute("aria-pressed", String(view.syncOn));
  $("commands-menu").hidden = !active || active.kind !== "ssh";
  keysMenu.hidden = !active || active.kind !== "desk";
  const files = $("session-files");
  files.hidden = !panels.allowed();
  files.setAttribute("aria-pressed", String(panels.isOpen()));
  $("session-save").hidden = view.sessions.length === 0;
  $("session-reconnect").hidden = !active || active.mode !== "off";
}

function report() {
  hooks.onChange(view.sessions.length);
}

function leaveFullscreen() {
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
}

function goHome() {
  closeMenus();
  leaveFullscreen();
  hooks.onHome();
}

function newSession(target) {
  return target.protocol === "ssh" ? new SshSession(target) : new DeskSession(target);
}

function addSession(session) {
  view.sessions.push(session);
  applyLayout();
  session.start();
  return session;
}

function closeSession(session) {
  const index = view.sessions.indexOf(session);
  if (index < 0) return;
  view.sessions.splice(index, 1);
  session.destroy();
  if (view.active === session) {
    view.active = null;
    const next = view.sessions[Math.min(index, view.sessions.length - 1)];
    if (next) activate(next);
  }
  report();
  applyLayout();
  renderSync();
  renderToolbar();
  if (view.sessions.length === 0) goHome();
}

async function signedIn() {
  try {
    return (await api("/api/me")).stage === "full";
  } catch (err) {
    return err.status !== 401; // server unreachable: the connection will tell
  }
}

// Without a full web session the server refuses the connection before it
// can say why: the sign-in comes first, and the session keeps what it shows.
async function reconnect(session) {
  if (!(await signedIn())) {
    hooks.route();
    return;
  }
  if (view.sessions.includes(session)) session.reconnect();
}

function toggleGrid() {
  view.layout = view.layout === "grid" ? "tabs" : "grid";
  storeLayout();
  applyLayout();
  renderToolbar();
}

function toggleSync() {
  view.syncOn = !view.syncOn && sshSessions().length >= 2;
  renderSync();
  renderToolbar();
  if (view.active) view.active.focus();
}

function toggleFullscreen() {
  if (document.fullscreenElement) leaveFullscreen();
  else $("screen-sessions").requestFullscreen().catch(() => {});
}

// ---------------------------------------------------------------------------
// Snippets

const commandsMenu = $("commands-menu");
const commandsButton = commandsMenu.querySelector(".menu-button");
const commandsList = commandsMenu.querySelector(".menu-list");
const keysMenu = $("keys-menu");
const keysButton = keysMenu.querySelector(".menu-button");
const keysList = keysMenu.querySelector(".menu-list");

async function loadSnippets() {
  try {
    const list = await api("/api/snippets");
    if (Array.isArray(list)) view.snippets = list;
  } catch {
    // the list already known stays
  }
}

function closeMenus() {
  commandsList.hidden = true;
  commandsButton.setAttribute("aria-expanded", "false");
  keysList.hidden = true;
  keysButton.setAttribute("aria-expanded", "false");
}

function toggleKeys() {
  if (!keysList.hidden) {
    closeMenus();
    return;
  }
  closeMenus();
  keysList.replaceChildren(...Object.entries(COMBOS).map(([name, combo]) => {
    const item = menuItem("session-combo", { combo: name });
    item.textContent = combo.text;
    return item;
  }));
  keysList.hidden = false;
  keysButton.setAttribute("aria-expanded", "true");
}

async function toggleCommands() {
  if (!commandsList.hidden) {
    closeMenus();
    return;
  }
  renderCommands();
  commandsList.hidden = false;
  commandsButton.setAttribute("aria-expanded", "true");
  await loadSnippets();
  if (!commandsList.hidden) renderCommands();
}

function actionButton(text, action, data = {}, className = "") {
  const button = element("button", className, text);
  button.type = "button";
  button.dataset.action = action;
  Object.assign(button.dataset, data);
  return button;
}

function menuItem(action, data = {}) {
  const item = actionButton(undefined, action, data, "menu-item");
  item.setAttribute("role", "menuitem");
  return item;
}

function renderCommands() {
  const active = view.active;
  const synced = view.syncOn && active && active.sync;
  const head = element("div", "menu-head" + (synced ? " warn" : ""),
    synced ? `Envoi dans ${syncedCount()} terminaux synchronisés` : "Envoi dans le terminal actif");
  const items = [head];
  if (view.snippets.length === 0) items.push(element("div", "menu-empty", "Aucune commande enregistrée."));
  view.snippets.forEach((snippet, index) => {
    const item = menuItem("snippet-send", { index: String(index) });
    item.title = snippet.command;
    const firstLine = snippet.command.split("\n")[0];
    item.append(element("span", "menu-name", snippet.name), element("span", "menu-command", firstLine + (snippet.run ? "  ⏎" : "")));
    items.push(item);
  });
  const manage = menuItem("snippets-manage");
  manage.classList.add("menu-manage");
  manage.textContent = "Gérer les commandes…";
  items.push(manage);
  commandsList.replaceChildren(...items);
}

function sendSnippet(snippet) {
  const session = view.active;
  closeMenus();
  if (!session || session.kind !== "ssh") return;
  let text = snippet.command.replace(/\r?\n/g, "\r");
  if (snippet.run) text += "\r";
  session.input(encoder.encode(text));
  session.focus();
}

const snippetsDialog = $("dialog-snippets");
const snippetForm = $("form-snippet");

function showSnippetError(text) {
  const line = snippetForm.querySelector(".dialog-error");
  line.textContent = text || "";
  line.hidden = !text;
}

function renderSnippetList() {
  $("snippets-empty").hidden = view.snippets.length > 0;
  const list = $("snippets-list");
  list.replaceChildren();
  for (const snippet of view.snippets) {
    const row = element("li", "snippet-row");
    const text = element("div", "snippet-text");
    text.append(element("span", "snippet-name", snippet.name), element("code", "snippet-command", snippet.command));
    const actions = element("div", "snippet-actions");
    actions.append(
      actionButton("Modifier", "snippet-edit", { id: String(snippet.id) }),
      actionButton("Supprimer", "snippet-delete", { id: String(snippet.id) }, "danger"),
    );
    row.append(text, actions);
    list.append(row);
  }
}

function resetSnippetForm(snippet = null) {
  view.editingSnippet = snippet;
  snippetForm.elements.name.value = snippet ? snippet.name : "";
  snippetForm.elements.command.value = snippet ? snippet.command : "";
  snippetForm.elements.run.checked = snippet ? snippet.run : true;
  $("snippet-form-title").textContent = snippet ? `Modifier « ${snippet.name} »` : "Nouvelle commande";
  $("snippet-submit").textContent = snippet ? "Enregistrer" : "Ajouter";
  snippetForm.querySelector('[data-action="snippet-cancel-edit"]').hidden = !snippet;
  showSnippetError("");
}

async function refreshSnippets() {
  await loadSnippets();
  renderSnippetList();
  if (!commandsList.hidden) renderCommands();
}

async function openSnippets() {
  closeMenus();
  resetSnippetForm();
  renderSnippetList();
  snippetsDialog.showModal();
  snippetForm.elements.name.focus();
  await refreshSnippets();
}

async function saveSnippet() {
  showSnippetError("");
  const body = {
    name: snippetForm.elements.name.value,
    command: snippetForm.elements.command.value,
    run: snippetForm.elements.run.checked,
  };
  const editing = view.editingSnippet;
  try {
    if (editing) await sendJSON("PUT", `/api/snippets/${editing.id}`, body);
    else await sendJSON("POST", "/api/snippets", body);
  } catch (err) {
    showSnippetError(err.message);
    return;
  }
  resetSnippetForm();
  await refreshSnippets();
}

async function deleteSnippet(id) {
  const snippet = view.snippets.find((s) => s.id === Number(id));
  if (!snippet || !confirm(`Supprimer la commande « ${snippet.name} » ?`)) return;
  try {
    await api(`/api/snippets/${snippet.id}`, { method: "DELETE" });
  } catch (err) {
    alert(err.message);
  }
  if (view.editingSnippet && view.editingSnippet.id === snippet.id) resetSnippetForm();
  await refreshSnippets();
}

// ---------------------------------------------------------------------------
// Saving the open sessions as a workspace

async function saveWorkspace() {
  let existing = [];
  try {
    const list = await api("/api/workspaces");
    if (Array.isArray(list)) existing = list;
  } catch {
    // counts as none
  }
  const answer = prompt("Nom de l'espace de travail :", existing.length ? "" : "Mon espace");
  if (answer === null) return;
  let name = answer.trim();
  if (!name) return;
  const same = existing.find((w) => w.name.toLowerCase() === name.toLowerCase());
  if (same) {
    if (!confirm(`L'espace « ${same.name} » existe déjà. Le remplacer par les sessions ouvertes ?`)) return;
    // The server replaces only the exact name it holds.
    name = same.name;
  }
  const body = {
    name,
    layout: view.layout === "grid" ? "grid" : "tabs",
    sync: view.syncOn,
    items: view.sessions.map((s) => ({ target_id: s.target.id, sync: s.kind === "ssh" && s.sync })),
  };
  try {
    await sendJSON("POST", "/api/workspaces", body);
  } catch (err) {
    hooks.notice(err.message);
    return;
  }
  hooks.notice(`Espace de travail « ${name} » enregistré : il est disponible dans la liste des machines.`);
  window.dispatchEvent(new Event("kiv-workspaces-changed"));
}

// ---------------------------------------------------------------------------
// Events

const actions = {
  "session-home": goHome,
  "session-activate": (el) => {
    const session = sessionByID(el.dataset.session);
    if (session) activate(session);
  },
  "session-close-tab": (el) => {
    const session = sessionByID(el.dataset.session);
    if (session) closeSession(session);
  },
  "session-close": () => view.active && closeSession(view.active),
  "session-grid": toggleGrid,
  "session-sync": toggleSync,
  "session-reconnect": () => view.active && reconnect(view.active),
  "session-reconnect-pane": (el) => {
    const session = sessionByID(el.dataset.session);
    if (session) reconnect(session);
  },
  "session-keys": toggleKeys,
  "session-combo": (el) => {
    closeMenus();
    if (view.active && view.active.kind === "desk") view.active.sendCombo(el.dataset.combo);
  },
  "session-fullscreen": toggleFullscreen,
  "session-save": saveWorkspace,
  "session-commands": toggleCommands,
  "snippet-send": (el) => {
    const snippet = view.snippets[Number(el.dataset.index)];
    if (snippet) sendSnippet(snippet);
  },
  "snippets-manage": openSnippets,
  "snippets-close": () => snippetsDialog.close(),
  "snippet-edit": (el) => {
    const snippet = view.snippets.find((s) => s.id === Number(el.dataset.id));
    if (snippet) resetSnippetForm(snippet);
    snippetForm.elements.name.focus();
  },
  "snippet-delete": (el) => deleteSnippet(el.dataset.id),
  "snippet-cancel-edit": () => resetSnippetForm(),
};

document.addEventListener("click", (ev) => {
  if (!ev.target.closest(".menu")) closeMenus();
  const el = ev.target.closest("[data-action]");
  const action = el && actions[el.dataset.action];
  if (!action) return;
  ev.preventDefault();
  action(el);
});

document.addEventListener("keydown", (ev) => {
  if (ev.key !== "Escape") return;
  const button = !commandsList.hidden ? commandsButton : !keysList.hidden ? keysButton : null;
  if (!button) return;
  ev.preventDefault();
  closeMenus();
  button.focus();
});

snippetForm.addEventListener("submit", (ev) => {
  ev.preventDefault();
  saveSnippet();
});

window.addEventListener("resize", refitAll);
document.addEventListener("fullscreenchange", refitAll);
window.addEventListener("kiv-theme", () => {
  for (const session of view.sessions) session.applyTheme();
});

// ---------------------------------------------------------------------------
// The view's hook for the application script

window.KivSessions = {
  open(target) {
    const session = addSession(newSession(target));
    activate(session);
    renderSync();
    report();
  },
  resume() {
    const session = view.active || view.sessions[view.sessions.length - 1];
    if (session) activate(session);
    else goHome();
  },
  count: () => view.sessions.length,
  openWorkspace(workspace, entries) {
    view.layout = workspace.layout === "grid" ? "grid" : "tabs";
    let first = null;
    for (const entry of entries) {
      const session = newSession(entry.target);
      if (session.kind === "ssh") {
        session.sync = entry.sync !== false;
        session.syncBox.checked = session.sync;
      }
      addSession(session);
      first = first || session;
    }
    view.syncOn = Boolean(workspace.sync) && sshSessions().length > 1;
    if (first) activate(first);
    applyLayout();
    renderSync();
    renderToolbar();
    report();
  },
  closeAll() {
    for (const session of view.sessions.splice(0)) session.destroy();
    view.active = null;
    view.syncOn = false;
    closeMenus();
    if (snippetsDialog.open) snippetsDialog.close();
    applyLayout();
    renderToolbar();
    report();
  },
};

window.dispatchEvent(new Event("kiv-sessions-ready"));
