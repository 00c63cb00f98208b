// The five-step wizard of a first start.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText, useApi } from '../ipc';
import { DEFAULT_RELAYS } from '../relays';
import { AddressBlock } from './AddressBlock';

type Mode = 'none' | 'generate' | 'restore';

const KEYFILE_PLACEHOLDER = '{\n  "view_private": "…",\n  "view_public": "…",\n  …\n}';
const CUSTOM_RELAY_PLACEHOLDER = 'wss://relay.example.com';

export function Onboarding({ onFinished }: { onFinished: () => void }) {
  const { t } = useTranslation();
  const api = useApi();
  const [step, setStep] = useState(1);
  const [mode, setMode] = useState<Mode>('none');
  const [keyText, setKeyText] = useState('');
  const [identityReady, setIdentityReady] = useState(false);
  const [identityBusy, setIdentityBusy] = useState(false);
  const [identityError, setIdentityError] = useState<string | null>(null);
  // Ticked defaults in the order they were ticked.
  const [ticked, setTicked] = useState<string[]>([...DEFAULT_RELAYS]);
  const [customRelay, setCustomRelay] = useState('');
  const [relaysSaved, setRelaysSaved] = useState(false);
  const [relayBusy, setRelayBusy] = useState(false);
  const [relayError, setRelayError] = useState<string | null>(null);
  const [address, setAddress] = useState<string | null>(null);
  const [qrSvg, setQrSvg] = useState<string | null>(null);
  const [startBusy, setStartBusy] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);

  const identityIsReady = () => {
    setIdentityReady(true);
    api.getAddress().then((a) => setAddress(typeof a === 'string' ? a : null), () => {});
    api.addressQrSvg().then((s) => setQrSvg(typeof s === 'string' ? s : null), () => {});
  };

  const runIdentity = async (call: () => Promise<unknown>) => {
    setIdentityBusy(true);
    setIdentityError(null);
    try {
      await call();
      identityIsReady();
    } catch (e) {
      setIdentityError(errorText(e));
    } finally {
      setIdentityBusy(false);
    }
  };

  const toggleRelay = (url: string, on: boolean) => {
    setTicked((list) => (on ? [...list.filter((u) => u !== url), url] : list.filter((u) => u !== url)));
  };

  const saveRelays = async () => {
    const list = [...ticked];
    const custom = customRelay.trim();
    if (custom) list.push(custom);
    if (list.length === 0) {
      setRelayError(t('onboarding.step3.pick_at_least_one'));
      return;
    }
    setRelayBusy(true);
    setRelayError(null);
    try {
      await api.setRelays(list);
      setRelaysSaved(true);
    } catch (e) {
      setRelayError(errorText(e));
    } finally {
      setRelayBusy(false);
    }
  };

  const start = async () => {
    setStartBusy(true);
    setStartError(null);
    try {
      await api.markOnboarded();
      onFinished();
    } catch (e) {
      setStartError(errorText(e));
      setStartBusy(false);
    }
  };

  const canNext =
    step === 1 || step === 4 || (step === 2 && identityReady) || (step === 3 && relaysSaved);

  return (
    <div className="centre-screen">
      <div className="wizard panel-border-active">
        <div className="progress">
          {[1, 2, 3, 4, 5].map((n) => (
            <span
              key={n}
              className={`dot ${n === step ? 'current' : n < step ? 'done' : 'todo'}`}
              aria-label={`step ${n}${n === step ? ' (current)' : ''}`}
            />
          ))}
        </div>

        {step === 1 && (
          <section className="wizard-step">
            <h1 className="display-title">
              HALVOR<span className="magenta">STINE</span>
            </h1>
            <div className="subtitle">{t('onboarding.step1.subtitle')}</div>
            <p className="description">{t('onboarding.step1.description')}</p>
          </section>
        )}

        {step === 2 && (
          <section className="wizard-step">
            <h2>{t('onboarding.step2.header')}</h2>
            {identityReady ? (
              <div className="ok-box">{t('onboarding.step2.ready_message')}</div>
            ) : (
              <>
                <div className="mode-buttons">
                  <button
                    type="button"
                    className={`neon-button ${mode === 'generate' ? 'chosen' : ''}`}
                    aria-pressed={mode === 'generate'}
                    onClick={() => setMode('generate')}
                  >
                    {t('onboarding.step2.generate_new')}
                  </button>
                  <button
                    type="button"
                    className={`neon-button ${mode === 'restore' ? 'chosen' : ''}`}
                    aria-pressed={mode === 'restore'}
                    onClick={() => setMode('restore')}
                  >
                    {t('onboarding.step2.restore_from_keyfile')}
                  </button>
                </div>
                {mode === 'generate' && (
                  <div>
                    <p className="description">{t('onboarding.step2.generate_description')}</p>
                    <button
                      type="button"
                      className="neon-button"
                      disabled={identityBusy}
                      onClick={() => runIdentity(() => api.generateIdentity())}
                    >
                      {identityBusy ? t('onboarding.step2.generating') : t('onboarding.step2.generate_button')}
                    </button>
                  </div>
                )}
                {mode === 'restore' && (
                  <div>
                    <p className="description">{t('onboarding.step2.restore_description')}</p>
                    <textarea
                      className="neon-input keyfile-input"
                      rows={8}
                      placeholder={KEYFILE_PLACEHOLDER}
                      value={keyText}
                      onChange={(e) => setKeyText(e.target.value)}
                    />
                    <button
                      type="button"
                      className="neon-button"
                      disabled={identityBusy || keyText.trim() === ''}
                      onClick={() => runIdentity(() => api.importKeyfile(keyText))}
                    >
                      {identityBusy ? t('onboarding.step2.importing') : t('onboarding.step2.import_button')}
                    </button>
                  </div>
                )}
                {identityError && (
                  <div className="error-box" role="alert">
                    {identityError}
                  </div>
                )}
              </>
            )}
          </section>
        )}

        {step === 3 && (
          <section className="wizard-step">
            <h2>{t('onboarding.step3.header')}</h2>
            <p className="description">{t('onboarding.step3.description')}</p>
            <div className="relay-checks">
              {DEFAULT_RELAYS.map((url) => (
                <label key={url} className="relay-check">
                  <input
                    type="checkbox"
                    checked={ticked.includes(url)}
                    onChange={(e) => toggleRelay(url, e.target.checked)}
                  />
                  <span>{url}</span>
                </label>
              ))}
            </div>
            <label className="field-label">
              {t('onboarding.step3.custom_label')}
              <input
                className="neon-input"
                placeholder={CUSTOM_RELAY_PLACEHOLDER}
                value={customRelay}
                onChange={(e) => setCustomRelay(e.target.value)}
              />
            </label>
            <button type="button" className="neon-button" disabled={relayBusy} onClick={saveRelays}>
              {relayBusy
                ? t('onboarding.step3.saving')
                : relaysSaved
                  ? t('onboarding.step3.saved_message')
                  : t('onboarding.step3.save_button')}
            </button>
            {relayError && (
              <div className="error-box" role="alert">
                {relayError}
              </div>
            )}
          </section>
        )}

        {step === 4 && (
          <section className="wizard-step">
            <h2>{t('onboarding.step4.header')}</h2>
            <p className="description">{t('onboarding.step4.description')}</p>
            <AddressBlock address={address} qrSvg={qrSvg} />
          </section>
        )}

        {step === 5 && (
          <section className="wizard-step">
            <h2>{t('onboarding.step5.header')}</h2>
            <p className="description">{t('onboarding.step5.description')}</p>
            <button type="button" className="neon-button" disabled={startBusy} onClick={start}>
              {startBusy ? t('onboarding.step5.starting') : t('onboarding.step5.start_button')}
            </button>
            {startError && (
              <div className="error-box" role="alert">
                {startError}
              </div>
            )}
          </section>
        )}

        {step <= 4 && (
          <div className="wizard-nav">
            <button
              type="button"
              className="neon-button"
              disabled={step === 1}
              onClick={() => setStep((s) => Math.max(1, s - 1))}
            >
              {t('onboarding.nav.back')}
            </button>
            <button
              type="button"
              className="neon-button"
              disabled={!canNext}
              onClick={() => setStep((s) => Math.min(5, s + 1))}
            >
              {t('onboarding.nav.next')}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
