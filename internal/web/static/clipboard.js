// The clipboard bridge of a desktop session: a text the desktop copies goes
// to the browser's clipboard, and a paste key pressed in the desktop first
// hands the browser's text to the desktop, then the key, so that the desktop
// pastes what the user copied here. Only while the server lets the clipboard
// through ("tools"."clipboard" of /api/me).

const PASTE_WAIT = 400; // ms allowed to the browser's paste event
const COALESCE = 200; // ms: of the texts a desktop copies within it, only the last reaches the browser
const VNC_SETTLE = 250; // ms a VNC desktop is given to take a text before the key
const COPY_REFUSED = "Le navigateur a bloqué la copie : recopiez sur le bureau distant (Ctrl+C).";
const INSERT = [0xff63, "Insert"];
const KEY_V = [0x76, "KeyV"];

let pasting = null; // the bridge whose paste key waits for the paste event

// Before anything else on the page: the text of a paste that a desktop's
// paste key started goes to that desktop, not to the page.
document.addEventListener("paste", (ev) => {
  const bridge = pasting;
  if (!bridge) return;
  ev.preventDefault();
  bridge.finish(ev.clipboardData ? ev.clipboardData.getData("text/plain") : "");
}, true);

// The browser's copy command with the text put in its copy event.
function copyCommand(text) {
  let put = false;
  const fill = (ev) => {
    ev.clipboardData.setData("text/plain", text);
    ev.preventDefault();
    put = true;
  };
  document.addEventListener("copy", fill, true);
  let done = false;
  try {
    done = document.execCommand("copy");
  } catch {
    done = false;
  }
  document.removeEventListener("copy", fill, true);
  return done && put;
}

export class DeskClipboard {
  // session: the DeskSession (connected, rfb, target, and whether it is the
  // active one); hooks: the application's (tools, notice).
  constructor(session, hooks) {
    this.session = session;
    this.hooks = hooks;
    this.lastRemote = null; // last text received from the desktop
    this.incoming = null; // a text from the desktop waiting for the end of the interval
    this.incomingTimer = null; // running while texts from the desktop are coalesced
    this.lastSent = null; // last text given to the browser's or the desktop's clipboard
    this.pendingPaste = null; // {key, rfb, timer}
    this.swallowKeyUp = null; // code of the key whose release the viewer must not see
  }

  enabled() {
    return Boolean(this.hooks.tools().clipboard);
  }

  // Listens on the screen element ahead of the viewer inside it.
  watch(screen) {
    screen.addEventListener("keydown", (ev) => this.keyDown(ev), true);
    screen.addEventListener("keyup", (ev) => this.keyUp(ev), true);
  }

  forget() {
    clearTimeout(this.incomingTimer);
    this.incomingTimer = null;
    this.incoming = null;
    if (this.pendingPaste) clearTimeout(this.pendingPaste.timer);
    if (pasting === this) pasting = null;
    this.pendingPaste = null;
    this.swallowKeyUp = null;
  }

  // A text copied on the desktop. A desktop may copy thousands a second: the
  // first goes to the browser's clipboard at once, then at most one per
  // interval, the last one copied.
  received(text) {
    if (!this.enabled()) return;
    this.incoming = text;
    if (this.incomingTimer === null) this.takeIncoming();
  }

  takeIncoming() {
    const text = this.incoming;
    this.incoming = null;
    this.incomingTimer = text === null ? null : setTimeout(() => this.takeIncoming(), COALESCE);
    if (text !== null) this.copied(text);
  }

  async copied(text) {
    if (text === this.lastRemote) return;
    this.lastRemote = text;
    try {
      await navigator.clipboard.writeText(text);
      this.lastSent = text;
      return;
    } catch {
      // no asynchronous clipboard, or refused: the copy command
    }
    if (copyCommand(text)) {
      this.lastSent = text;
    } else if (this.session.isActive()) {
      this.hooks.notice(COPY_REFUSED);
    }
  }

  keyDown(ev) {
    if (!this.enabled() || !this.session.connected) return;
    const insert = ev.shiftKey && ev.code === "Insert";
    const v = (ev.ctrlKey || ev.metaKey) && !ev.altKey && ev.code === "KeyV";
    if (!insert && !v) return;
    // Kept from the viewer, not cancelled: the browser goes on to paste.
    ev.stopPropagation();
    this.swallowKeyUp = ev.code;
    if (this.pendingPaste) return; // key repeat
    this.pendingPaste = {
      key: insert ? INSERT : KEY_V,
      rfb: this.session.rfb,
      timer: setTimeout(() => this.finish(""), PASTE_WAIT),
    };
    pasting = this;
  }

  keyUp(ev) {
    if (this.swallowKeyUp === null || ev.code !== this.swallowKeyUp) return;
    ev.stopPropagation();
    this.swallowKeyUp = null;
  }

  // The paste's text (empty without one): to the desktop when it is new,
  // then the paste key, which the desktop pastes with.
  finish(text) {
    const paste = this.pendingPaste;
    if (!paste) return;
    clearTimeout(paste.timer);
    this.pendingPaste = null;
    if (pasting === this) pasting = null;
    const { rfb, key } = paste;
    const same = () => this.session.connected && this.session.rfb === rfb;
    if (!same()) return;
    let wait = 0;
    if (text && text !== this.lastSent && text !== this.lastRemote) {
      rfb.clipboardPasteFrom(text);
      this.lastSent = text;
      // An RDP desktop's bridge holds the key until the text is there.
      if (this.session.target.protocol === "vnc") wait = VNC_SETTLE;
    }
    const press = () => {
      if (!same()) return;
      rfb.sendKey(key[0], key[1], true);
      rfb.sendKey(key[0], key[1], false);
    };
    if (wait) setTimeout(press, wait);
    else press();
  }
}
