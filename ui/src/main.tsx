import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { App, onboardedFrom } from './App';
import { askOnboardedEarly, createApi, EnvProvider, takeAskedInHead, windowBridge } from './ipc';
import { createI18n } from './i18n';
import { addFirstScreenFaces, type FirstScreen } from './fonts';
import './styles.css';

const i18n = createI18n();
const env = {
  api: askOnboardedEarly(createApi(windowBridge()), takeAskedInHead()),
  reload: () => window.location.reload(),
};

// The faces of the screen that the first render draws, made before it (of
// both first screens while is_onboarded has not answered).
const answered = env.api.answeredOnboarded();
const firstScreen: FirstScreen = answered ? (onboardedFrom(answered) ? 'main' : 'wizard') : null;
const addOtherFaces = addFirstScreenFaces(firstScreen);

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

// The other faces once the first screen is painted (at the latest after a
// while: a hidden window paints no frame).
let othersAdded = false;
const addOthers = () => {
  if (othersAdded) return;
  othersAdded = true;
  addOtherFaces();
};
requestAnimationFrame(() => setTimeout(addOthers, 0));
setTimeout(addOthers, 1000);
