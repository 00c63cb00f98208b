// How this page load came about.

/**
 * Whether the page was loaded again: the reload at the end of the wizard or
 * of the identity gate, or the engine's own Reload, as the engine's
 * navigation timing says. False where it says nothing (the page's build).
 */
export function isReload(): boolean {
  if (typeof performance === 'undefined' || typeof performance.getEntriesByType !== 'function') return false;
  const [entry] = performance.getEntriesByType('navigation') as PerformanceNavigationTiming[];
  return entry?.type === 'reload';
}
