import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText, useApi } from '../ipc';

export function IdentityGate({
  listenerError,
  onGenerated,
}: {
  listenerError: string | null;
  onGenerated: (address: string) => void;
}) {
  const { t } = useTranslation();
  const api = useApi();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const generate = async () => {
    setBusy(true);
    setError(null);
    try {
      const info = await api.generateIdentity();
      onGenerated(info?.address ?? '');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const shown = error ?? listenerError;
  return (
    <div className="centre-screen">
      <div className="gate-panel panel-border">
        <h1 className="display-title">
          {t('identity_gate.title_a')}
          <span className="magenta">{t('identity_gate.title_b')}</span>
        </h1>
        <div className="subtitle">{t('identity_gate.subtitle')}</div>
        <p className="description">{t('identity_gate.description')}</p>
        <button type="button" className="neon-button" disabled={busy} onClick={generate}>
          {t('identity_gate.generate_button')}
        </button>
        {shown && (
          <div className="error-box" role="alert">
            {shown}
          </div>
        )}
      </div>
    </div>
  );
}
