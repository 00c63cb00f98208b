// Run when the page is built: the markup of each screen a page load can
// start with, in each language, as the interface's first render draws it.
// The page carries them as templates; firstFrame.ts puts the one that
// applies in place before the engine's first frame, and the interface's
// script takes it over once it runs (mount.tsx).
import { renderToString } from 'react-dom/server';
import { askOnboardedEarly, createApi, type Bridge } from './ipc';
import { createI18n } from './i18n';
import { LANGUAGES, type Language } from './languageChoice';
import { DRAWN_SCREENS, templateId, type DrawnScreen } from './firstScreens';
import { interfaceTree } from './interfaceTree';

// The first render asks the program nothing; what it would ask later never answers here.
const silentBridge: Bridge = {
  invoke: () => new Promise(() => {}),
  listen: () => new Promise(() => {}),
};

export function firstScreenMarkup(screen: DrawnScreen, language: Language): string {
  const answer = screen !== 'wizard';
  const api = askOnboardedEarly(createApi(silentBridge), {
    asked: Promise.resolve(answer),
    settled: { value: answer },
  });
  return renderToString(interfaceTree(createI18n(undefined, language), { api, reload: () => {} }));
}

/** Every first screen in every language, as the page's templates. */
export function firstScreenTemplates(): string {
  let html = '';
  for (const screen of DRAWN_SCREENS)
    for (const language of LANGUAGES)
      html += `<template id="${templateId(screen, language)}">${firstScreenMarkup(screen, language)}</template>`;
  return html;
}
