// The screens a page load can start with, drawn into the page when it is
// built (firstScreenMarkup.tsx) and put in place before the engine's first
// frame (firstFrame.ts), before the interface's script has run.
import type { Outcome } from './ipc';
import type { Language } from './languageChoice';
import type { FirstScreen } from './fonts';

// Only an explicit "no" shows the wizard; a refused question counts as onboarded.
export function onboardedFrom(outcome: Outcome): boolean {
  return 'value' in outcome ? outcome.value !== false : true;
}

/**
 * What the first render draws once is_onboarded has answered: the wizard, or
 * the identity gate (an onboarded start shows it until the address is in).
 */
export type DrawnScreen = 'wizard' | 'gate';
export const DRAWN_SCREENS: readonly DrawnScreen[] = ['wizard', 'gate'];

export function drawnScreenFor(outcome: Outcome): DrawnScreen {
  return onboardedFrom(outcome) ? 'gate' : 'wizard';
}

/** The faces the first render needs: of that screen, of both while is_onboarded has not answered. */
export function firstScreenOf(outcome: Outcome | undefined): FirstScreen {
  if (!outcome) return null;
  return drawnScreenFor(outcome) === 'wizard' ? 'wizard' : 'main';
}

/** The page's template holding this screen's markup in this language. */
export function templateId(screen: DrawnScreen, language: Language): string {
  return `first-screen-${screen}-${language}`;
}

/**
 * The template of what a first render with this answer draws in this
 * language; null while is_onboarded has not answered. The page puts it in
 * place by this id, and the interface takes it over only under the same id.
 */
export function drawnTemplateFor(outcome: Outcome | undefined, language: Language): string | null {
  return outcome ? templateId(drawnScreenFor(outcome), language) : null;
}

/** Set on the root when it holds a drawn screen: which one, as its template's id. */
export const DRAWN_ATTRIBUTE = 'data-drawn';

/** The element whose text is the interface's script, run by firstFrame.ts. */
export const INTERFACE_SCRIPT_ID = 'halvorstine-interface';
