// The window's repeating effects (the background's drift, the blinking
// cursor, the pulsing connection dot and typing notice, the glitch of a
// tampered row) run while someone is at the window: from any sign of the
// user (a key, the mouse, the window coming to the front or into view) or a
// change of the connection, for AWAKE_MS after the last one, as a text
// cursor stops blinking on the desktop. Then they rest: the cursor stays
// lit, the dot full, the background where it drifted to. Each step of any
// of them has the engine draw the whole window again, which without a
// graphics processor costs tens of milliseconds of the processor; a window
// left alone draws nothing. While the window is hidden or minimised the
// engine stops every effect, and they rest too.
//
// The style sheet holds the effects themselves, under the root's AWAKE_CLASS.

export const AWAKE_MS = 10_000;
export const AWAKE_CLASS = 'effects-awake';

/** What the user does at the window. Focus does not bubble: the window's own is caught. */
const SIGNS = ['keydown', 'pointerdown', 'pointermove', 'wheel', 'focus'] as const;

interface Clock {
  wake(): void;
  stop(): void;
}

let running: Clock | null = null;

function clockOn(win: Window): Clock {
  const doc = win.document;
  const root = doc.documentElement;
  let last = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const rest = () => {
    if (timer !== undefined) win.clearTimeout(timer);
    timer = undefined;
    root.classList.remove(AWAKE_CLASS);
  };
  // One timer for the whole stretch: a sign while awake only moves `last`.
  const check = () => {
    const left = last + AWAKE_MS - Date.now();
    if (left > 0) timer = win.setTimeout(check, left);
    else rest();
  };
  const wake = () => {
    if (doc.visibilityState === 'hidden') return;
    last = Date.now();
    if (timer !== undefined) return;
    root.classList.add(AWAKE_CLASS);
    timer = win.setTimeout(check, AWAKE_MS);
  };
  const onVisibility = () => (doc.visibilityState === 'hidden' ? rest() : wake());

  const options = { capture: true, passive: true };
  SIGNS.forEach((sign) => win.addEventListener(sign, wake, options));
  doc.addEventListener('visibilitychange', onVisibility);
  wake();
  return {
    wake,
    stop: () => {
      SIGNS.forEach((sign) => win.removeEventListener(sign, wake, options));
      doc.removeEventListener('visibilitychange', onVisibility);
      rest();
    },
  };
}

/** Starts watching for the user at the window; gives the way to stop. */
export function startEffects(win: Window = window): () => void {
  running?.stop();
  const clock = clockOn(win);
  running = clock;
  return () => {
    clock.stop();
    if (running === clock) running = null;
  };
}

/** Something the user should see changed (the connection): the effects run again for a while. */
export function wakeEffects() {
  running?.wake();
}
