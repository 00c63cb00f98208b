import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from './Modal';

export function AddContactModal({
  onClose,
  onSave,
}: {
  onClose: () => void;
  /** Gives null once the contact is added, else the failure's text. */
  onSave: (label: string, address: string) => Promise<string | null>;
}) {
  const { t } = useTranslation();
  const [label, setLabel] = useState('');
  const [address, setAddress] = useState('');
  const [saving, setSaving] = useState(false);
  // Shown in the dialog itself: its backdrop hides the stream's row.
  const [failure, setFailure] = useState<string | null>(null);
  const save = async () => {
    setSaving(true);
    setFailure(null);
    const failed = await onSave(label, address);
    setSaving(false);
    if (failed === null) onClose();
    else setFailure(failed);
  };
  return (
    <Modal onClose={onClose} label={t('add_contact_modal.title')}>
      <h2 className="modal-title">{t('add_contact_modal.title')}</h2>
      <label className="field-label">
        {t('add_contact_modal.label')}
        <input
          className="neon-input"
          autoFocus
          placeholder={t('add_contact_modal.label_placeholder')}
          value={label}
          onChange={(e) => setLabel(e.target.value)}
        />
      </label>
      <label className="field-label">
        {t('add_contact_modal.address_label')}
        <input
          className="neon-input"
          placeholder={t('add_contact_modal.address_placeholder')}
          value={address}
          onChange={(e) => setAddress(e.target.value)}
        />
      </label>
      {failure !== null && (
        <div className="error-box wrap-any" role="alert">
          {failure}
        </div>
      )}
      <div className="modal-actions">
        <button type="button" className="neon-button" onClick={onClose}>
          {t('add_contact_modal.cancel')}
        </button>
        <button
          type="button"
          className="neon-button"
          disabled={saving || label.trim() === '' || address.trim() === ''}
          onClick={save}
        >
          {saving ? t('add_contact_modal.saving') : t('add_contact_modal.save')}
        </button>
      </div>
    </Modal>
  );
}
