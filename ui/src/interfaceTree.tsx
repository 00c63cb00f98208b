// The interface as one tree: the same for the page's build, which draws its
// first screens from it, and for the page, which takes those over.
import type { ReactElement } from 'react';
import type { i18n as I18n } from 'i18next';
import { I18nextProvider } from 'react-i18next';
import { App } from './App';
import { EnvProvider, type Env } from './ipc';

export function interfaceTree(i18n: I18n, env: Env): ReactElement {
  return (
    <I18nextProvider i18n={i18n}>
      <EnvProvider env={env}>
        <App />
      </EnvProvider>
    </I18nextProvider>
  );
}
