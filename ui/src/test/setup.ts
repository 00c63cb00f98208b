import { afterEach } from 'vitest';
import { installStreamLayout } from './layout';

if (typeof window !== 'undefined') installStreamLayout();

afterEach(async () => {
  if (typeof window === 'undefined') return;
  const { cleanup } = await import('@testing-library/react');
  cleanup();
  window.localStorage.clear();
});
