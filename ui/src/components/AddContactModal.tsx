import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from './Modal';

export function AddContactModal({
  onClose,
  onSave,
}: {
  onClose: () => void;
  onSave: (label: string, address: string) => Promise<boolean>;
}) {
  const { t } = useTranslation();
  const [label, setLabel] = useState('');
  const [address, setAddress] = useState('');
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    const ok = await onSave(label, address);
    setSaving(false);
    if (ok) onClose();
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
