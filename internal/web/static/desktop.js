// Replay of recorded desktop sessions: the recorded server-to-browser RFB
// stream is fed to the same viewer as live sessions through a channel that
// imitates a WebSocket and plays the server's side of the handshake.
import RFB from "/vendor/novnc/core/rfb.js";

const IDLE_GAP = 3000; // ms; longer pauses shrink to this when skipping
const SIGNATURE = "KIVVNC1\n";

const $ = (id) => document.getElementById(id);

// The frames of a desktop recording: {at: ms since the start, data}. A frame
// cut short by an abrupt stop ends the reading; the frames before it are kept.
function parseRecording(buffer) {
  const bytes = new Uint8Array(buffer);
  const view = new DataView(buffer);
  if (bytes.length < 8 || new TextDecoder().decode(bytes.subarray(0, 8)) !== SIGNATURE) {
    throw new Error("enregistrement VNC invalide");
  }
  let pos = bytes.indexOf(10, 8); // the header line, not used
  pos = pos < 0 ? bytes.length : pos + 1;
  const frames = [];
  while (bytes.length - pos >= 8) {
    const at = view.getUint32(pos);
    const length = view.getUint32(pos + 4);
    pos += 8;
    if (length > bytes.length - pos) break;
    frames.push({ at, t: at, data: bytes.subarray(pos, pos + length) });
    pos += length;
  }
  if (frames.length === 0) throw new Error("enregistrement vide");
  return frames;
}

// Sets each frame's replay time t; with skipping, every gap (the wait before
// the first frame included) longer than IDLE_GAP shrinks to it. Returns the
// duration in ms.
function buildTimeline(frames, skipIdle) {
  let shift = 0;
  let previous = 0;
  for (const frame of frames) {
    const gap = frame.at - previous;
    if (skipIdle && gap > IDLE_GAP) shift += gap - IDLE_GAP;
    frame.t = frame.at - shift;
    previous = frame.at;
  }
  return frames.length ? frames[frames.length - 1].t : 0;
}

// Stands in for the viewer's WebSocket: answers the RFB 3.8 handshake with
// security None, then carries the recorded stream. Deliveries happen on a
// later turn of the event loop, never inside the viewer's own call.
class ReplayChannel {
  constructor(onReady) {
    this.binaryType = "arraybuffer";
    this.protocol = "binary";
    this.readyState = "connecting";
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
    this.sent = 0;
    this.onReady = onReady;
  }

  start() {
    this.readyState = "open";
    if (this.onopen) this.onopen(new Event("open"));
    this.deliver(new TextEncoder().encode("RFB 003.008\n"));
  }

  send() {
    this.sent += 1;
    if (this.sent === 1) this.deliver(new Uint8Array([1, 1]));
    else if (this.sent === 2) this.deliver(new Uint8Array([0, 0, 0, 0]));
    else if (this.sent === 3) setTimeout(() => this.readyState === "open" && this.onReady());
  }

  deliver(bytes) {
    const copy = bytes.slice().buffer;
    setTimeout(() => {
      if (this.readyState === "open" && this.onmessage) this.onmessage({ data: copy });
    });
  }

  close() {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    // Later, as a WebSocket does: the viewer is still inside its disconnect.
    setTimeout(() => this.onclose && this.onclose({ code: 1000, reason: "", wasClean: true }));
  }
}

let seeking = false; // the slider is being dragged: only the time text follows it

const state = {
  frames: [],
  duration: 0,
  rfb: null,
  channel: null,
  next: 0,
  position: 0,
  playing: false,
  speed: 1,
  wallStart: 0,
  positionStart: 0,
  timer: 0,
  ready: false,
  generation: 0,
};

function formatTime(ms) {
  return window.KivHooks.formatTime(ms / 1000);
}

function refreshControls() {
  const play = $("vnc-replay-play");
  play.textContent = state.playing ? "⏸" : "▶";
  play.classList.toggle("pause", state.playing);
  $("vnc-replay-time").textContent = `${formatTime(state.position)} / ${formatTime(state.duration)}`;
  if (!seeking) $("vnc-replay-seek").value = String(state.position / 1000);
}

function stopTimer() {
  clearInterval(state.timer);
  state.timer = 0;
}

function discardViewer() {
  stopTimer();
  state.generation += 1;
  state.ready = false;
  // The viewer closes its channel as it disconnects.
  if (state.rfb) state.rfb.disconnect();
  else if (state.channel) state.channel.close();
  state.channel = null;
  state.rfb = null;
  $("vnc-replay-screen").replaceChildren();
}

function feedUntil(position) {
  while (state.next < state.frames.length && state.frames[state.next].t <= position) {
    state.channel.deliver(state.frames[state.next].data);
    state.next += 1;
  }
  state.position = Math.min(position, state.duration);
}

function schedule() {
  stopTimer();
  if (!state.playing) return;
  state.wallStart = performance.now();
  state.positionStart = state.position;
  state.timer = setInterval(() => {
    feedUntil(state.positionStart + (performance.now() - state.wallStart) * state.speed);
    if (state.next >= state.frames.length && state.position >= state.duration) {
      state.playing = false;
      stopTimer();
    }
    refreshControls();
  }, 30);
}

function terminalBackground() {
  const value = getComputedStyle(document.documentElement).getPropertyValue("--term-bg").trim();
  return value || "#0b0e13";
}

// A new viewer showing the recording at position: the viewer cannot go back,
// so the stream is replayed from its start up to there at once.
function rebuild(position) {
  discardViewer();
  state.position = 0;
  state.next = 0;
  const generation = state.generation;
  const channel = new ReplayChannel(() => {
    if (generation !== state.generation) return;
    state.ready = true;
    feedUntil(position);
    schedule();
    refreshControls();
  });
  state.channel = channel;
  const rfb = new RFB($("vnc-replay-screen"), channel);
  rfb.viewOnly = true;
  rfb.scaleViewport = true;
  rfb.background = terminalBackground();
  state.rfb = rfb;
  channel.start();
  refreshControls();
}

function showLoading(text) {
  const loading = $("vnc-replay-loading");
  loading.textContent = text;
  loading.hidden = !text;
}

async function open(session) {
  discardViewer();
  state.frames = [];
  state.duration = 0;
  state.position = 0;
  showLoading("Chargement de l'enregistrement…");
  state.playing = true;
  state.speed = Number($("vnc-replay-speed").value) || 1;
  const generation = state.generation;
  try {
    const res = await fetch(`/api/admin/recordings/${session.id}/vnc`, { credentials: "same-origin" });
    if (!res.ok) {
      let text = "";
      try {
        const data = await res.json();
        if (data && typeof data.error === "string") text = data.error;
      } catch {
        // not JSON: the status says enough
      }
      throw new Error(text || "Erreur " + res.status);
    }
    const frames = parseRecording(await res.arrayBuffer());
    if (generation !== state.generation) return; // closed or reopened meanwhile
    state.frames = frames;
    state.duration = buildTimeline(frames, $("vnc-replay-skip").checked);
    $("vnc-replay-seek").max = String(state.duration / 1000);
    showLoading("");
    rebuild(0);
  } catch (err) {
    if (generation !== state.generation) return;
    state.playing = false;
    showLoading("Impossible de lire l'enregistrement : " + (err && err.message ? err.message : String(err)));
  }
}

function close() {
  state.playing = false;
  discardViewer();
  state.frames = [];
  state.duration = 0;
  showLoading("");
}

function seekTo(seconds) {
  seeking = false;
  const position = Math.min(Math.max(0, seconds * 1000), state.duration);
  if (!state.ready) return;
  if (position >= state.position) {
    feedUntil(position);
    schedule();
    refreshControls();
  } else {
    rebuild(position);
  }
}

function togglePlay() {
  if (!state.ready) return;
  if (!state.playing && state.position >= state.duration) {
    state.playing = true;
    rebuild(0);
    return;
  }
  state.playing = !state.playing;
  if (state.playing) schedule();
  else stopTimer();
  refreshControls();
}

function toggleSkip() {
  const fed = state.next > 0 ? state.frames[state.next - 1].at : 0;
  state.duration = buildTimeline(state.frames, $("vnc-replay-skip").checked);
  $("vnc-replay-seek").max = String(state.duration / 1000);
  const first = state.frames.find((f) => f.at >= fed);
  state.position = first ? first.t : state.duration;
  schedule();
  refreshControls();
}

$("vnc-replay-play").addEventListener("click", togglePlay);
$("vnc-replay-seek").addEventListener("input", (ev) => {
  seeking = true;
  $("vnc-replay-time").textContent = `${formatTime(Number(ev.target.value) * 1000)} / ${formatTime(state.duration)}`;
});
$("vnc-replay-seek").addEventListener("change", (ev) => seekTo(Number(ev.target.value)));
$("vnc-replay-speed").addEventListener("change", (ev) => {
  state.speed = Number(ev.target.value) || 1;
  schedule();
});
$("vnc-replay-skip").addEventListener("change", toggleSkip);

window.KivVncReplay = { open, close };
