import { useTranslation } from 'react-i18next';
import type { Contact } from '../ipc';
import { Modal } from './Modal';

export function BindModal({
  contacts,
  pendingKey,
  onClose,
  onBind,
}: {
  contacts: Contact[];
  pendingKey: string | null;
  onClose: () => void;
  onBind: (label: string) => void;
}) {
  const { t } = useTranslation();
  return (
    <Modal onClose={onClose} label={t('bind_modal.title')}>
      <h2 className="modal-title">{t('bind_modal.title')}</h2>
      <p className="description">{t('bind_modal.description')}</p>
      {pendingKey && (
        <div className="pubkey">
          <div className="field-label">{t('bind_modal.pubkey_label')}</div>
          <code className="wrap-any">{pendingKey}</code>
        </div>
      )}
      {contacts.length === 0 ? (
        <div className="empty-hint">{t('bind_modal.empty')}</div>
      ) : (
        <ul className="bind-list">
          {contacts.map((c) => (
            <li key={c.label}>
              <button
                type="button"
                className="bind-row"
                title={c.signing_pub ? t('bind_modal.rebind_warning_title') : undefined}
                onClick={() => onBind(c.label)}
              >
                <b className="ellipsis">{c.label}</b>
                {c.signing_pub && <span className="will-rebind">{t('bind_modal.will_rebind')}</span>}
                <span className="wrap-any contact-address">{c.address}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="modal-actions">
        <button type="button" className="neon-button" onClick={onClose}>
          {t('bind_modal.cancel')}
        </button>
      </div>
    </Modal>
  );
}
