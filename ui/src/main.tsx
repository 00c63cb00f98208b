import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { App } from './App';
import { askOnboardedEarly, createApi, EnvProvider, takeAskedInHead, windowBridge } from './ipc';
import { createI18n } from './i18n';
import './fonts.css';
import './styles.css';

const i18n = createI18n();
const env = {
  api: askOnboardedEarly(createApi(windowBridge()), takeAskedInHead()),
  reload: () => window.location.reload(),
};

// Rendered before this script ends: when the head's question has its answer
// already, the first screen is in the page before the engine's first frame.
const root = createRoot(document.getElementById('root')!);
flushSync(() =>
  root.render(
    <I18nextProvider i18n={i18n}>
      <EnvProvider env={env}>
        <App />
      </EnvProvider>
    </I18nextProvider>,
  ),
);
