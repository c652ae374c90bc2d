// Replay of recorded desktop sessions.
import RFB from "/vendor/novnc/core/rfb.js";
