// Starts the interface in the page's root. The page may hold a first screen
// already, put there before the engine's first frame (firstFrame.ts): when it
// is the screen this first render draws, in the language it draws it in, the
// interface takes it over as it stands; else it draws from scratch.
import type { i18n as I18n } from 'i18next';
import { flushSync } from 'react-dom';
import { createRoot, hydrateRoot } from 'react-dom/client';
import type { Env } from './ipc';
import { LANGUAGES, languageOf } from './languageChoice';
import { DRAWN_ATTRIBUTE, drawnTemplateFor } from './firstScreens';
import { interfaceTree } from './interfaceTree';

/** The template id of what this first render draws, or null while is_onboarded has not answered. */
function drawsNow(i18n: I18n, env: Env): string | null {
  const language = languageOf(i18n.resolvedLanguage ?? i18n.language ?? '') ?? LANGUAGES[0];
  return drawnTemplateFor(env.api.answeredOnboarded(), language);
}

/**
 * The root keeps its mark of the drawn screen while the interface holds that
 * screen as it was put in place; a screen drawn again loses it.
 */
export function mountInterface(root: HTMLElement, i18n: I18n, env: Env): void {
  const tree = interfaceTree(i18n, env);
  const drawn = root.getAttribute(DRAWN_ATTRIBUTE);
  if (drawn !== null && drawn === drawsNow(i18n, env)) {
    hydrateRoot(root, tree, {
      // The drawn screen differed from the first render after all: the
      // interface has drawn it again, and it works as from scratch.
      onRecoverableError: (error) => {
        root.removeAttribute(DRAWN_ATTRIBUTE);
        console.warn('the first screen was drawn again:', error);
      },
    });
    return;
  }
  root.removeAttribute(DRAWN_ATTRIBUTE);
  // Rendered before this script ends: when the head's question has its
  // answer already, the first screen is in the page before the engine's
  // first frame.
  root.replaceChildren();
  const fresh = createRoot(root);
  flushSync(() => fresh.render(tree));
}
