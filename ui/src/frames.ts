// Waiting for the page's next frame to be painted.

/** How long a wait for a frame may last: a window that is hidden or being shown paints none. */
const FRAME_WAIT_LIMIT_MS = 1000;

/**
 * Runs `then` once the page painted its next frame; at once when it paints
 * none (hidden), and after a while at the latest.
 */
export function afterNextFrame(then: () => void): void {
  if (document.visibilityState === 'hidden') {
    then();
    return;
  }
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    then();
  };
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, FRAME_WAIT_LIMIT_MS);
}

export function nextFrame(): Promise<void> {
  return new Promise((resolve) => afterNextFrame(resolve));
}
