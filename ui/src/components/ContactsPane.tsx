import { useTranslation } from 'react-i18next';
import type { Contact } from '../ipc';
import { contactShortAddress } from '../model';

export function ContactsPane({
  contacts,
  active,
  pendingUnbound,
  onSelect,
  onAdd,
  onBind,
}: {
  contacts: Contact[];
  active: string | null;
  pendingUnbound: string | null;
  onSelect: (label: string) => void;
  onAdd: () => void;
  onBind: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="contacts-pane">
      <div className="pane-header">
        <span>{t('contacts_pane.header')}</span>
        <button type="button" className="neon-button small" title={t('contacts_pane.add_new_title')} onClick={onAdd}>
          {t('contacts_pane.add_new')}
        </button>
      </div>
      {pendingUnbound && (
        <button type="button" className="unbound-banner" onClick={onBind}>
          <span>🔓 {t('contacts_pane.unbound_pending_title')}</span>
          <span className="hint">{t('contacts_pane.unbound_pending_hint')}</span>
        </button>
      )}
      {contacts.length === 0 ? (
        <div className="empty-hint">{t('contacts_pane.empty')}</div>
      ) : (
        <ul className="contact-list">
          {contacts.map((c) => {
            const isActive = c.label === active;
            return (
              <li key={c.label}>
                <button
                  type="button"
                  className={`contact-row ${isActive ? 'active' : ''}`}
                  aria-current={isActive ? 'true' : undefined}
                  onClick={() => onSelect(c.label)}
                >
                  <span className="contact-line">
                    <span className="marker">{isActive ? '▶' : '·'}</span>
                    <b className="contact-label ellipsis">{c.label}</b>
                    {!c.signing_pub && (
                      <span className="badge-unbound" title={t('contacts_pane.unbound_badge_title')}>
                        {t('contacts_pane.unbound_badge')}
                      </span>
                    )}
                  </span>
                  <span className="contact-address">{contactShortAddress(c.address)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
