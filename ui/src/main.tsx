import { askOnboardedEarly, createApi, takeAskedInHead, windowBridge } from './ipc';
import { startEffects } from './effects';
import { createI18n } from './i18n';
import { mountInterface } from './mount';
import './styles.css';

const i18n = createI18n();
const env = {
  api: askOnboardedEarly(createApi(windowBridge()), takeAskedInHead()),
  reload: () => window.location.reload(),
};
mountInterface(document.getElementById('root')!, i18n, env);
startEffects();
