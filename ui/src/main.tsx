import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { App } from './App';
import { askOnboardedEarly, createApi, EnvProvider, windowBridge } from './ipc';
import { createI18n } from './i18n';
import './fonts.css';
import './styles.css';

const i18n = createI18n();
const env = { api: askOnboardedEarly(createApi(windowBridge())), reload: () => window.location.reload() };

createRoot(document.getElementById('root')!).render(
  <I18nextProvider i18n={i18n}>
    <EnvProvider env={env}>
      <App />
    </EnvProvider>
  </I18nextProvider>,
);
