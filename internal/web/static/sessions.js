// Open sessions of the session view: terminals and desktops.
import RFB from "/vendor/novnc/core/rfb.js";

const sessions = [];

window.KivSessions = {
  count: () => sessions.length,
  closeAll() {
    for (const session of sessions.splice(0)) session.close();
    window.KivHooks.onChange(0);
  },
};

window.dispatchEvent(new Event("kiv-sessions-ready"));
