// What the page does as the parser reaches its end, before the engine's first
// frame and before the interface's script has run.
//
// The engine paints nothing while a script runs, and the interface's script
// takes several times as long as the page's first frame to parse and run.
// So the page carries its first screens drawn when it was built (templates,
// one per screen and language): the one this page load starts with is put in
// place here, with the faces its text is drawn in, and the interface's script
// runs once that frame is painted, taking the screen over as it stands
// (mount.tsx). Without the program's answer to is_onboarded (a reload asks
// for it) no screen is known yet, and the script runs at once, as it would
// from a plain script element.
import { addFirstScreenFaces } from './fonts';
import { afterNextFrame } from './frames';
import type { Outcome } from './ipc';
import { candidates, chooseLanguage, type Language } from './languageChoice';
import { isReload } from './pageLoad';
import { DRAWN_ATTRIBUTE, INTERFACE_SCRIPT_ID, drawnScreenFor, drawnTemplateFor, firstScreenOf } from './firstScreens';

/** Puts the drawn screen for this answer and language into the root; false when the page has none. */
export function drawFirstScreen(root: HTMLElement, outcome: Outcome | undefined, language: Language): boolean {
  const id = drawnTemplateFor(outcome, language);
  if (id === null) return false;
  const template = document.getElementById(id);
  if (!(template instanceof HTMLTemplateElement)) return false;
  root.replaceChildren(template.content.cloneNode(true));
  root.setAttribute(DRAWN_ATTRIBUTE, id);
  return true;
}

/** Runs the interface's script, carried as the text of an element that the engine does not run. */
export function runInterface(): void {
  const source = document.getElementById(INTERFACE_SCRIPT_ID);
  if (!source) return;
  const script = document.createElement('script');
  script.textContent = source.textContent;
  // The text is not needed twice.
  source.remove();
  document.body.appendChild(script);
}

export function startPage(): void {
  const root = document.getElementById('root');
  const outcome = window.__halvorstineOnboarded?.settled;
  // A reloaded page shows no identity gate while it asks for the address
  // (App.tsx): the wizard and the gate end with a reload once it is made.
  const gateOnReload = isReload() && outcome !== undefined && drawnScreenFor(outcome) === 'gate';
  const drawn = root !== null && !gateOnReload && drawFirstScreen(root, outcome, chooseLanguage(candidates()));
  // The faces of the screen the first frame shows, of both first screens
  // while is_onboarded has not answered; the others once it is painted,
  // after the interface has started.
  const addOtherFaces = addFirstScreenFaces(firstScreenOf(outcome));
  if (drawn) afterNextFrame(runInterface);
  else runInterface();
  afterNextFrame(addOtherFaces);
}
