import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import type { ConnectionState } from '../conversation';
import { wakeEffects } from '../effects';
import { footerRelay } from '../model';

export function StatusFooter({
  connection,
  scanned,
  decrypted,
  relays,
  onSettings,
}: {
  connection: ConnectionState;
  scanned: number;
  decrypted: number;
  /** The relays the listener runs on. */
  relays: string[];
  onSettings: () => void;
}) {
  const { t } = useTranslation();
  const state = connection === 'connected' || connection === 'disconnected' ? connection : 'connecting';
  const text = t(`status_footer.${state}`);
  // A new state shows its pulse, whether or not anyone is at the window.
  useEffect(wakeEffects, [state]);
  return (
    <footer className="status-footer">
      <div className="footer-left">
        <span
          className={`conn-pill ${state}`}
          data-testid="connection-pill"
          title={t('status_footer.subscription_title', { status: text })}
        >
          <span className="conn-dot">●</span> {text}
        </span>
        <span className="sep">│</span>
        <kbd>Enter</kbd> <span>{t('status_footer.kbd_send')}</span>
        <span className="sep">│</span>
        <kbd>{t('contacts_pane.add_new')}</kbd> <span>{t('status_footer.kbd_add_contact')}</span>
      </div>
      <div className="footer-right">
        <span data-testid="counters">{t('status_footer.scanned_decrypted', { scanned, decrypted })}</span>
        <span className="sep">│</span>
        <span className="footer-relay" data-testid="footer-relays" title={relays.join('\n')}>
          {relays.map(footerRelay).join(', ')}
        </span>
        <button
          type="button"
          className="gear"
          title={t('status_footer.settings_title')}
          aria-label={t('status_footer.settings_aria')}
          onClick={onSettings}
        >
          ⚙
        </button>
      </div>
    </footer>
  );
}
