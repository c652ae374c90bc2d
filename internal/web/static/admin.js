// Kiv web client: the administrators' views (target form, users, groups,
// access sessions, audit log) and the password and account dialog. Loaded
// after app.js, whose helpers, state and action table it shares.
"use strict";


let people = { users: [], groups: [] }; // GET /api/admin/users and /api/admin/groups
let editingTarget = null;   // the target open in its form, null for a new one
let scannedKey = "";        // host key of the target form (stored or scanned)
let editingGroup = null;    // the group open in its dialog, null for a new one
let passwordUser = null;    // the user of the password dialog, null for the caller

const DEFAULT_PORTS = { ssh: "22", vnc: "5900", rdp: "3389" };

const USER_CONFIRM = {
  demote: (name) => `Retirer les droits administrateur de « ${name} » ?`,
  disable: (name) => `Désactiver « ${name} » ? Ses sessions en cours seront fermées.`,
  "reset-mfa": (name) => `Réinitialiser la double authentification de « ${name} » ? Il devra la reconfigurer à sa prochaine connexion.`,
  delete: (name) => `Supprimer définitivement « ${name} » ? Le journal d'audit conserve son historique.`,
};

const PASSWORD_ALPHABET = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789-_";

function generatePassword() {
  const bytes = crypto.getRandomValues(new Uint8Array(18));
  return Array.from(bytes, (b) => PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.length]).join("");
}

async function loadPeople() {
  const [users, groups] = await Promise.all([api("GET", "/api/admin/users"), api("GET", "/api/admin/groups")]);
  people = { users: Array.isArray(users) ? users : [], groups: Array.isArray(groups) ? groups : [] };
}

// A dialog's failure: 401 closes it and lets the router decide, anything else
// goes to its error line.
function dialogFailure(dialog, err) {
  if (err.status === 401) {
    dialog.close();
    route();
  } else {
    showDialogError(dialog, err.message);
  }
}

// checkList fills box with one checkbox per item (value = id), or the empty text.
function checkList(box, items, checked, emptyText) {
  box.replaceChildren();
  if (items.length === 0) {
    box.append(element("p", "hint", emptyText));
    return;
  }
  for (const item of items) {
    const row = element("label", "check-row");
    const input = document.createElement("input");
    input.type = "checkbox";
    input.value = String(item.id);
    input.checked = checked.has(item.id);
    row.append(input, element("span", "check-name", item.label));
    box.append(row);
  }
}

function checkedIDs(box) {
  return [...box.querySelectorAll("input:checked")].map((input) => Number(input.value));
}

// --- Target form

function targetForm() {
  return document.getElementById("form-target");
}

async function openTargetForm(target) {
  await loadPeople();
  editingTarget = target || null;
  const dialog = document.getElementById("dialog-target");
  const form = targetForm();
  form.reset();
  showDialogError(dialog, "");
  document.getElementById("target-title").textContent = target ? `Modifier « ${target.name} »` : "Nouvelle cible";
  const f = form.elements;
  f.protocol.value = target ? target.protocol : "ssh";
  f.name.value = target ? target.name : "";
  f.host.value = target ? target.host : "";
  f.port.value = target ? String(target.port) : DEFAULT_PORTS.ssh;
  f.username.value = target ? target.username : "";
  f.description.value = target ? target.description || "" : "";
  f.keyboard_layout.value = target && target.keyboard_layout ? target.keyboard_layout : "fr";
  f.auth_method.value = target ? target.auth_method : "password";
  scannedKey = target ? target.host_key || "" : "";
  setFingerprint(target && target.host_key ? target.host_key_fingerprint || "" : "");

  const folders = [...new Set(targets.map((t) => t.folder).filter(Boolean))].sort(collator.compare);
  const select = f.folder;
  select.replaceChildren(new Option("Aucun dossier", ""));
  for (const folder of folders) select.append(new Option(folder, folder));
  select.append(new Option("Nouveau dossier…", "__new__"));
  select.value = target && folders.includes(target.folder) ? target.folder : "";
  f.new_folder.value = "";

  const access = (target && target.access) || {};
  checkList(
    document.getElementById("target-access-groups"),
    people.groups.map((g) => ({ id: g.id, label: g.name })),
    new Set(access.groups || []),
    "Aucun groupe",
  );
  checkList(
    document.getElementById("target-access-users"),
    people.users.filter((u) => !u.is_admin).map((u) => ({ id: u.id, label: u.username })),
    new Set(access.users || []),
    "Aucun utilisateur non-admin",
  );
  updateAuthFields();
  dialog.showModal();
  f.name.focus();
}

function setFingerprint(text) {
  document.getElementById("hostkey-fingerprint").textContent = text || "Aucune clé enregistrée";
}

// Fields follow the protocol and the authentication method.
function updateAuthFields() {
  const f = targetForm().elements;
  const protocol = f.protocol.value;
  for (const el of targetForm().querySelectorAll("[data-proto]")) {
    const shown = el.dataset.proto.split(" ").includes(protocol);
    el.hidden = !shown;
    if (el.tagName === "OPTION") el.disabled = !shown;
  }
  const method = f.auth_method.value;
  if ((method === "key" && protocol !== "ssh") || (method === "none" && protocol !== "vnc")) f.auth_method.value = "password";
  const auth = f.auth_method.value;
  for (const el of targetForm().querySelectorAll("[data-auth]")) el.hidden = el.dataset.auth !== auth;
  document.getElementById("hostkey-title").textContent = protocol === "rdp" ? "Certificat RDP de la cible" : "Clé d'hôte SSH";
  const vnc = protocol === "vnc";
  document.getElementById("target-password-label").textContent = vnc ? "Mot de passe VNC (8 caractères max)" : "Mot de passe";
  f.password.maxLength = vnc ? 8 : 4096;
  document.getElementById("target-keep-hint").hidden = !(editingTarget && auth !== "none");
  document.getElementById("target-new-folder").hidden = f.folder.value !== "__new__";
}

function clearScannedKey() {
  scannedKey = "";
  setFingerprint("");
}

function changeTargetProtocol() {
  const f = targetForm().elements;
  if (f.port.value === "" || Object.values(DEFAULT_PORTS).includes(f.port.value)) f.port.value = DEFAULT_PORTS[f.protocol.value];
  clearScannedKey();
  updateAuthFields();
}

async function scanHostKey(button) {
  const dialog = document.getElementById("dialog-target");
  const f = targetForm().elements;
  showDialogError(dialog, "");
  const host = f.host.value.trim();
  if (!host) {
    showDialogError(dialog, "Renseignez d'abord l'adresse.");
    return;
  }
  button.disabled = true;
  button.textContent = "Connexion…";
  try {
    const data = await api("POST", "/api/admin/targets/scan", { host, protocol: f.protocol.value, port: Number(f.port.value) || 0 });
    scannedKey = data.host_key || "";
    setFingerprint(data.fingerprint || "");
  } catch (err) {
    dialogFailure(dialog, err);
  } finally {
    button.disabled = false;
    button.textContent = "Récupérer l'empreinte";
  }
}

async function saveTargetForm() {
  const dialog = document.getElementById("dialog-target");
  const f = targetForm().elements;
  showDialogError(dialog, "");
  const protocol = f.protocol.value;
  const auth = f.auth_method.value;
  const body = {
    name: f.name.value,
    protocol,
    host: f.host.value,
    port: Number(f.port.value) || 0,
    username: protocol === "vnc" ? "" : f.username.value,
    auth_method: auth,
    host_key: protocol === "vnc" ? "" : scannedKey,
    description: f.description.value,
    keyboard_layout: protocol === "rdp" ? f.keyboard_layout.value : "",
    folder: f.folder.value === "__new__" ? f.new_folder.value : f.folder.value,
    secret: auth === "key" ? f.key.value : auth === "none" ? "" : f.password.value,
    passphrase: auth === "key" ? f.passphrase.value : "",
    access: {
      users: checkedIDs(document.getElementById("target-access-users")),
      groups: checkedIDs(document.getElementById("target-access-groups")),
    },
  };
  try {
    if (editingTarget) await api("PUT", `/api/admin/targets/${editingTarget.id}`, body);
    else await api("POST", "/api/admin/targets", body);
  } catch (err) {
    dialogFailure(dialog, err);
    return;
  }
  dialog.close();
  await loadTargets().catch(handleAppError);
}

// --- Users

function groupNames(ids) {
  if (!ids || ids.length === 0) return "—";
  return ids.map((id) => (people.groups.find((g) => g.id === id) || { name: "?" }).name).join(", ");
}

function userActions(user) {
  const self = me && me.id === user.id;
  const options = [];
  if (user.is_admin) {
    if (!self) options.push(["demote", "Retirer les droits admin"]);
  } else {
    options.push(["promote", "Rendre administrateur"]);
  }
  if (user.disabled) options.push(["enable", "Réactiver"]);
  else if (!self) options.push(["disable", "Désactiver"]);
  if (user.locked) options.push(["unlock", "Déverrouiller"]);
  options.push(["password", "Définir un mot de passe…"]);
  if (user.mfa) options.push(["reset-mfa", "Réinitialiser la MFA"]);
  if (!self) options.push(["delete", "Supprimer"]);

  const select = document.createElement("select");
  select.className = "user-actions";
  select.setAttribute("aria-label", `Actions sur ${user.username}`);
  select.append(new Option("Actions…", ""));
  for (const [value, text] of options) select.append(new Option(text, value));
  select.addEventListener("change", () => {
    const action = select.value;
    select.value = "";
    if (action) runUserAction(user, action);
  });
  return select;
}

async function runUserAction(user, action) {
  if (action === "password") {
    openPasswordDialog(user);
    return;
  }
  const question = USER_CONFIRM[action];
  if (question && !confirm(question(user.username))) return;
  try {
    await api("POST", `/api/admin/users/${user.id}/${action}`, {});
    await loadUsers();
  } catch (err) {
    handleAppError(err);
  }
}

function tableOf(headings) {
  const table = element("table", "admin-table");
  const row = element("tr");
  for (const h of headings) row.append(element("th", "", h));
  table.append(element("thead"), element("tbody"));
  table.tHead.append(row);
  return table;
}

function cell(text, className = "") {
  return element("td", className, text);
}

async function loadUsers() {
  await loadPeople();
  const panel = document.getElementById("panel-users");
  const head = element("div", "section-head");
  head.append(element("h2", "", "Utilisateurs"), actionButton("Nouvel utilisateur", "user-new", {}, "primary"));
  const table = tableOf(["Identifiant", "Rôle", "Double authentification", "État", "Groupes", ""]);
  for (const user of people.users) {
    const row = element("tr");
    const name = cell(user.username, "strong");
    if (me && me.id === user.id) name.append(element("span", "muted", " (vous)"));
    const state = user.disabled ? "désactivé" : user.locked ? "verrouillé" : "actif";
    const actions = element("td", "row-actions");
    actions.append(userActions(user));
    row.append(
      name,
      cell(user.is_admin ? "Administrateur" : "Utilisateur"),
      cell(user.mfa ? "activée" : "à configurer", user.mfa ? "" : "muted"),
      cell(state, "state state-" + (user.disabled ? "off" : user.locked ? "warn" : "ok")),
      cell(groupNames(user.groups)),
      actions,
    );
    table.tBodies[0].append(row);
  }
  const wrap = element("div", "table-wrap");
  wrap.append(table);
  panel.replaceChildren(head, wrap);
}
panelLoaders.users = loadUsers;

function openUserForm() {
  const dialog = document.getElementById("dialog-user");
  const form = document.getElementById("form-user");
  form.reset();
  showDialogError(dialog, "");
  dialog.showModal();
  form.elements.username.focus();
}

async function saveUserForm() {
  const dialog = document.getElementById("dialog-user");
  const f = document.getElementById("form-user").elements;
  showDialogError(dialog, "");
  try {
    await api("POST", "/api/admin/users", { username: f.username.value, password: f.password.value, is_admin: f.is_admin.checked });
  } catch (err) {
    dialogFailure(dialog, err);
    return;
  }
  dialog.close();
  await loadUsers().catch(handleAppError);
}

// --- Password and account dialog

function openPasswordDialog(user) {
  passwordUser = user || null;
  const own = !passwordUser;
  const dialog = document.getElementById("dialog-account");
  const form = document.getElementById("form-account-password");
  form.reset();
  showDialogError(dialog, "");
  document.getElementById("account-title").textContent = own ? "Mon compte" : `Mot de passe de « ${passwordUser.username} »`;
  document.getElementById("account-theme-box").hidden = !own;
  document.getElementById("account-current").hidden = !own;
  document.getElementById("account-text").textContent = own
    ? `Connecté en tant que ${me ? me.username : ""}. Changer le mot de passe ferme vos sessions sur les autres appareils.`
    : "Ses sessions en cours seront fermées. Transmettez-lui le nouveau mot de passe par un canal sûr.";
  dialog.showModal();
}

async function savePassword() {
  const dialog = document.getElementById("dialog-account");
  const f = document.getElementById("form-account-password").elements;
  showDialogError(dialog, "");
  if (f.new.value !== f.confirm.value) {
    showDialogError(dialog, "Les deux mots de passe ne correspondent pas.");
    return;
  }
  const user = passwordUser;
  try {
    if (user) await api("POST", `/api/admin/users/${user.id}/password`, { password: f.new.value });
    else await api("POST", "/api/me/password", { current: f.current.value, new: f.new.value });
  } catch (err) {
    dialogFailure(dialog, err);
    return;
  }
  dialog.close();
  if (user) await loadUsers().catch(handleAppError);
}

// --- Groups

async function loadGroups() {
  await Promise.all([loadPeople(), targets.length ? null : api("GET", "/api/targets").then((list) => (targets = Array.isArray(list) ? list : []))]);
  const panel = document.getElementById("panel-groups");
  const head = element("div", "section-head");
  head.append(element("h2", "", "Groupes"), actionButton("Nouveau groupe", "group-new", {}, "primary"));
  const content = [head];
  if (people.groups.length === 0) {
    content.push(element("p", "empty", "Aucun groupe. Un groupe permet d'attribuer des cibles à plusieurs utilisateurs d'un coup."));
  }
  const grid = element("div", "target-grid");
  for (const group of people.groups) {
    const card = element("article", "target-card group-card");
    card.append(element("h3", "card-name", group.name));
    if (group.description) card.append(element("p", "description", group.description));
    const members = (group.members || []).length;
    const reach = (group.targets || []).length;
    card.append(element("div", "workspace-facts", `${plural(members, "membre")} · ${plural(reach, "cible")}`));
    const actions = element("div", "card-actions");
    actions.append(actionButton("Modifier", "group-edit", { id: group.id }), actionButton("Supprimer", "group-delete", { id: group.id }, "danger"));
    card.append(actions);
    grid.append(card);
  }
  content.push(grid);
  panel.replaceChildren(...content);
}
panelLoaders.groups = loadGroups;

function groupByID(id) {
  return people.groups.find((g) => g.id === Number(id));
}

async function openGroupForm(group) {
  await loadPeople();
  editingGroup = group || null;
  const dialog = document.getElementById("dialog-group");
  const form = document.getElementById("form-group");
  form.reset();
  showDialogError(dialog, "");
  document.getElementById("group-title").textContent = group ? `Modifier « ${group.name} »` : "Nouveau groupe";
  form.elements.name.value = group ? group.name : "";
  form.elements.description.value = group ? group.description || "" : "";
  checkList(
    document.getElementById("group-members"),
    people.users.map((u) => ({ id: u.id, label: u.username + (u.is_admin ? " (admin)" : "") })),
    new Set(group ? group.members || [] : []),
    "Aucun utilisateur",
  );
  checkList(
    document.getElementById("group-targets"),
    targets.map((t) => ({ id: t.id, label: `${t.name} (${t.protocol.toUpperCase()})` })),
    new Set(group ? group.targets || [] : []),
    "Aucune cible",
  );
  dialog.showModal();
  form.elements.name.focus();
}

async function saveGroupForm() {
  const dialog = document.getElementById("dialog-group");
  const f = document.getElementById("form-group").elements;
  showDialogError(dialog, "");
  const body = {
    name: f.name.value,
    description: f.description.value,
    members: checkedIDs(document.getElementById("group-members")),
    targets: checkedIDs(document.getElementById("group-targets")),
  };
  try {
    if (editingGroup) await api("PUT", `/api/admin/groups/${editingGroup.id}`, body);
    else await api("POST", "/api/admin/groups", body);
  } catch (err) {
    dialogFailure(dialog, err);
    return;
  }
  dialog.close();
  await loadGroups().catch(handleAppError);
}

async function deleteGroup(button) {
  const group = groupByID(button.dataset.id);
  if (!group || !confirm(`Supprimer le groupe « ${group.name} » ? Ses membres perdront les accès accordés par ce groupe.`)) return;
  try {
    await api("DELETE", `/api/admin/groups/${group.id}`);
    await loadGroups();
  } catch (err) {
    handleAppError(err);
  }
}

// --- Access sessions

function fmtDuration(start, end) {
  if (!end) return "en cours";
  const s = Math.round((new Date(end) - new Date(start)) / 1000);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

function fmtSize(n) {
  if (n < 1024) return `${n} o`;
  if (n < 1048576) return `${Math.round(n / 1024)} Ko`;
  return `${(n / 1048576).toFixed(1)} Mo`;
}

const dateFormat = new Intl.DateTimeFormat("fr-FR", { dateStyle: "short", timeStyle: "medium" });

function fmtDate(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? "" : dateFormat.format(d);
}

function recordingCell(session) {
  const td = element("td");
  if (!session.has_recording) td.textContent = "—";
  else if (!session.ended_at) td.append(element("span", "live", "● en cours"));
  else if (session.recording_purged) td.append(element("span", "muted", "expiré"));
  else td.append(actionButton(`Rejouer · ${fmtSize(session.recording_size || 0)}`, "replay", { id: session.id }));
  return td;
}

let accessSessions = []; // GET /api/admin/access-sessions

async function loadSessions() {
  const list = await api("GET", "/api/admin/access-sessions");
  const sessions = Array.isArray(list) ? list : [];
  accessSessions = sessions;
  let box = document.getElementById("access-sessions");
  if (!box) {
    box = element("div", "access-sessions");
    box.id = "access-sessions";
    document.getElementById("panel-sessions").append(box);
  }
  if (sessions.length === 0) {
    box.replaceChildren(element("p", "empty", "Aucune session."));
    return;
  }
  const table = tableOf(["Début", "Utilisateur", "Cible", "Durée", "Fin", "IP", "Enregistrement"]);
  for (const s of sessions) {
    const row = element("tr");
    const end = s.ended_at ? cell(s.end_reason || "") : cell("—", "state state-ok");
    row.append(
      cell(fmtDate(s.started_at), "nowrap"),
      cell(s.username),
      cell(s.target_name),
      cell(fmtDuration(s.started_at, s.ended_at), "nowrap"),
      end,
      cell(s.client_ip, "mono"),
      recordingCell(s),
    );
    table.tBodies[0].append(row);
  }
  const wrap = element("div", "table-wrap");
  wrap.append(table);
  box.replaceChildren(wrap);
}
panelLoaders.sessions = loadSessions;

// --- Audit log

function auditDetail(details) {
  const d = details || {};
  const parts = [];
  for (const key of ["target", "reason", "error"]) if (d[key] !== undefined && d[key] !== "") parts.push(String(d[key]));
  if (d.duration_s !== undefined) parts.push(`${d.duration_s} s`);
  return parts.join(" · ");
}

function eventClass(event) {
  if (/failed|locked|mismatch/.test(event)) return "state state-off";
  if (/success|session_start/.test(event)) return "state state-ok";
  return "";
}

async function loadAudit() {
  const list = await api("GET", "/api/admin/audit?limit=200");
  const entries = Array.isArray(list) ? list : [];
  const panel = document.getElementById("panel-audit");
  const head = element("div", "section-head");
  head.append(element("h2", "", "Journal"));
  const table = tableOf(["Date", "Utilisateur", "Événement", "Détail", "Adresse"]);
  for (const e of entries) {
    const row = element("tr");
    row.append(
      cell(fmtDate(e.at), "nowrap"),
      cell(e.username || "—"),
      cell(e.event, "mono " + eventClass(e.event)),
      cell(auditDetail(e.details)),
      cell(e.ip, "mono"),
    );
    table.tBodies[0].append(row);
  }
  const wrap = element("div", "table-wrap");
  wrap.append(table);
  panel.replaceChildren(head, wrap);
}
panelLoaders.audit = loadAudit;

// --- Events

Object.assign(appActions, {
  account: () => openPasswordDialog(null),
  "target-new": () => openTargetForm(null).catch(handleAppError),
  "target-edit": (el) => openTargetForm(targetByID(el.dataset.id)).catch(handleAppError),
  "target-scan": scanHostKey,
  "user-new": openUserForm,
  "user-generate": () => (document.getElementById("form-user").elements.password.value = generatePassword()),
  "group-new": () => openGroupForm(null).catch(handleAppError),
  "group-edit": (el) => openGroupForm(groupByID(el.dataset.id)).catch(handleAppError),
  "group-delete": deleteGroup,
  replay: (el) => {
    const session = accessSessions.find((s) => s.id === Number(el.dataset.id));
    if (session) openReplay(session);
  },
});

function onSubmit(id, save) {
  document.getElementById(id).addEventListener("submit", (ev) => {
    ev.preventDefault();
    save();
  });
}
onSubmit("form-target", saveTargetForm);
onSubmit("form-user", saveUserForm);
onSubmit("form-group", saveGroupForm);
onSubmit("form-account-password", savePassword);

const targetFields = targetForm().elements;
targetFields.protocol.addEventListener("change", changeTargetProtocol);
targetFields.auth_method.addEventListener("change", updateAuthFields);
targetFields.folder.addEventListener("change", updateAuthFields);
targetFields.host.addEventListener("input", clearScannedKey);
targetFields.port.addEventListener("input", clearScannedKey);
