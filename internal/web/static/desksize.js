// The size of a desktop viewer's screen in its pane, and when the viewer may
// ask the target for a new desktop size.
//
// noVNC asks the target for its screen element's size when remote resizing is
// switched on, when the element changes size, and again after every answer
// until the desktop has the element's size. So the element is given a size
// that the target can take, and remote resizing is switched on for a size not
// asked for yet: a size once asked (taken or refused) is asked again only
// after the pane's size has changed. While the session view is hidden the
// pane measures 0×0 and nothing is asked; in a grid the image is scaled to
// its cell and nothing is asked either.

// The RDP bridge gives desktops of these sizes, widths brought down to a
// multiple of 4.
const RDP_WIDTH = { min: 640, max: 3840 };
const RDP_HEIGHT = { min: 480, max: 2160 };

// The desktop size to ask for a pane, or null when the target cannot take a
// size that fits in it (the image is then scaled to the pane).
function desktopSize(protocol, pane) {
  if (protocol !== "rdp") return pane;
  const w = Math.min(pane.w, RDP_WIDTH.max) & ~3;
  const h = Math.min(pane.h, RDP_HEIGHT.max);
  return w >= RDP_WIDTH.min && h >= RDP_HEIGHT.min ? { w, h } : null;
}

const same = (a, b) => Boolean(a && b) && a.w === b.w && a.h === b.h;

export class DeskSize {
  // body: the pane's area; grid: whether the view is a grid now; viewer: the
  // session's current viewer, or null once it has ended.
  constructor(body, protocol, grid, viewer) {
    this.body = body;
    this.protocol = protocol;
    this.grid = grid;
    this.viewer = viewer;
    this.screen = null;
    this.live = false; // the viewer is connected: what it is told to ask is asked
    this.asked = null;
    // Created before any viewer's own observer, so that it runs first: a
    // hidden view switches remote resizing off before the viewer sees 0×0.
    this.observer = new ResizeObserver(() => this.fit());
    this.observer.observe(body);
  }

  // The pane's area in whole pixels (0×0 while the session view is hidden).
  paneSize() {
    const box = this.body.getBoundingClientRect();
    return { w: Math.floor(box.width), h: Math.floor(box.height) };
  }

  // A new viewer on that screen element: nothing has been asked of it yet.
  attach(screen) {
    this.screen = screen;
    this.live = false;
    this.asked = null;
    this.fit();
  }

  connected() {
    this.live = true;
    this.fit();
  }

  fit() {
    const rfb = this.viewer();
    if (!rfb) return;
    const pane = this.paneSize();
    if (pane.w === 0 || pane.h === 0) {
      rfb.resizeSession = false;
      return;
    }
    const want = this.grid() ? null : desktopSize(this.protocol, pane);
    const size = want || pane;
    this.screen.style.width = `${size.w}px`;
    this.screen.style.height = `${size.h}px`;
    if (!want) {
      rfb.resizeSession = false;
    } else if (!this.live) {
      rfb.resizeSession = true; // asked with the viewer's first update
    } else if (!same(want, this.asked)) {
      this.asked = want;
      rfb.resizeSession = true; // asks now
    }
  }

  disconnect() {
    this.observer.disconnect();
  }
}
