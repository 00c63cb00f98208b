// The settings dialog. Its state lives only while it is open: closing it
// discards everything, and opening it loads everything anew.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText, useApi, type AuditEntry, type PrivacyConfigDto, type UpdateInfo } from '../ipc';
import { fingerprint, signingPubLine } from '../model';
import { forgetStoredLanguage, storedLanguage } from '../i18n';
import { AddressBlock } from './AddressBlock';
import { Modal } from './Modal';

const NAME_SAVE_DELAY_MS = 600;
const NAME_SAVED_MS = 1200;
const AUDIT_LIMIT = 100;
const RELAY_PLACEHOLDER = 'wss://relay.example.com';
const MAKER_DOMAIN = 'vequarlin.example';
const ALL = '__all__';

const DEFAULT_PRIVACY: PrivacyConfigDto = { mode: 'DailyUse', proxy_addr: '127.0.0.1:9050', proxy_kind: 'Tor' };

const samePrivacy = (a: PrivacyConfigDto, b: PrivacyConfigDto) =>
  a.mode === b.mode && a.proxy_addr === b.proxy_addr && a.proxy_kind === b.proxy_kind;
const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((v, i) => v === b[i]);

const BADGE: Record<string, string> = {
  identity: 'green',
  contact: 'cyan',
  mls: 'magenta',
  relay: 'yellow',
  privacy: 'orange',
  data: 'red',
};

function detailsText(d: unknown): string {
  if (d === undefined || d === null) return '{}';
  if (typeof d === 'object' && !Array.isArray(d) && Object.keys(d as object).length === 0) return '{}';
  try {
    return JSON.stringify(d);
  } catch {
    return String(d);
  }
}

function asPrivacy(v: unknown): PrivacyConfigDto | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.mode !== 'string' || typeof o.proxy_addr !== 'string' || typeof o.proxy_kind !== 'string') return null;
  return { mode: o.mode, proxy_addr: o.proxy_addr, proxy_kind: o.proxy_kind };
}

export function SettingsDialog({
  onClose,
  onListenerRestarted,
}: {
  onClose: () => void;
  /** Told whether a listener runs after a restart. */
  onListenerRestarted?: (running: boolean) => void;
}) {
  const { t, i18n } = useTranslation();
  const api = useApi();

  const [address, setAddress] = useState<string | null>(null);
  const [addressError, setAddressError] = useState<string | null>(null);
  const [qrSvg, setQrSvg] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [nameLoaded, setNameLoaded] = useState(false);
  const [nameSaved, setNameSaved] = useState(false);
  const [language, setLanguage] = useState<'auto' | 'en' | 'de'>(() => {
    const s = storedLanguage();
    return s === 'en' || s === 'de' ? s : 'auto';
  });
  const [backup, setBackup] = useState<{ ok: boolean; text: string } | null>(null);

  const [privacyForm, setPrivacyForm] = useState<PrivacyConfigDto>(DEFAULT_PRIVACY);
  const [privacySaved, setPrivacySaved] = useState<PrivacyConfigDto>(DEFAULT_PRIVACY);
  const [privacySaving, setPrivacySaving] = useState(false);
  const [privacyMsg, setPrivacyMsg] = useState('');

  const [relays, setRelays] = useState<string[]>([]);
  const [relaysSaved, setRelaysSaved] = useState<string[]>([]);
  const [relaySaving, setRelaySaving] = useState(false);
  const [relayMsg, setRelayMsg] = useState('');

  const [version, setVersion] = useState('?.?.?');
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [updateMsg, setUpdateMsg] = useState('');

  const [audit, setAudit] = useState<AuditEntry[]>([]);
  const [auditCategory, setAuditCategory] = useState(ALL);
  const [auditError, setAuditError] = useState<string | null>(null);
  const [exported, setExported] = useState<string | null>(null);

  const [dangerOpen, setDangerOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [confirmText, setConfirmText] = useState('');
  const [dangerMsg, setDangerMsg] = useState('');

  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The opening runs once; a change of language must not load (and reset) everything again.
  const tRef = useRef(t);
  tRef.current = t;

  // Opening: each step waits for the one before; closing stops the rest.
  useEffect(() => {
    let open = true;
    (async () => {
      try {
        const a = await api.getAddress();
        if (!open) return;
        setAddress(typeof a === 'string' ? a : '');
        try {
          const svg = await api.addressQrSvg();
          if (open && typeof svg === 'string') setQrSvg(svg);
        } catch {
          // the block keeps showing its loading text
        }
      } catch (e) {
        if (open) setAddressError(errorText(e));
      }
      if (!open) return;
      try {
        const list = await api.listRelays();
        if (!open) return;
        const l = Array.isArray(list) ? list.filter((u): u is string => typeof u === 'string') : [];
        setRelays(l);
        setRelaysSaved(l);
      } catch (e) {
        if (open) setRelayMsg(tRef.current('settings.relays.msg_load_failed', { error: errorText(e) }));
      }
      if (!open) return;
      try {
        const v = await api.getAppVersion();
        if (open && typeof v === 'string') setVersion(v);
      } catch {
        // stays "?.?.?"
      }
      if (!open) return;
      try {
        const label = await api.getMyLabel();
        if (open) setName(typeof label === 'string' ? label : '');
      } catch {
        // the field stays empty
      }
      if (!open) return;
      setNameLoaded(true);
      try {
        const cfg = asPrivacy(await api.getPrivacyConfig());
        if (open && cfg) {
          setPrivacyForm(cfg);
          setPrivacySaved(cfg);
        }
      } catch {
        // keep the defaults
      }
      if (!open) return;
      try {
        const entries = await api.readAuditLog(AUDIT_LIMIT);
        if (open) setAudit(Array.isArray(entries) ? entries : []);
      } catch (e) {
        if (open) setAuditError(errorText(e));
      }
    })();
    return () => {
      open = false;
    };
  }, [api]);

  // The display name is written 600 ms after the last change, once it was read.
  useEffect(() => {
    if (!nameLoaded) return;
    const timer = setTimeout(() => {
      api.setMyLabel(name).then(
        () => {
          setNameSaved(true);
          if (savedTimer.current) clearTimeout(savedTimer.current);
          savedTimer.current = setTimeout(() => setNameSaved(false), NAME_SAVED_MS);
        },
        () => {},
      );
    }, NAME_SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [name, nameLoaded, api]);

  useEffect(() => () => {
    if (savedTimer.current) clearTimeout(savedTimer.current);
  }, []);

  const chooseLanguage = (v: string) => {
    if (v === 'en' || v === 'de') {
      setLanguage(v);
      void i18n.changeLanguage(v);
    } else {
      setLanguage('auto');
      forgetStoredLanguage();
    }
  };

  const doBackup = async () => {
    try {
      const p = await api.exportKeyfile();
      setBackup({ ok: true, text: String(p) });
    } catch (e) {
      setBackup({ ok: false, text: `error: ${errorText(e)}` });
    }
  };

  const privacyDirty = !samePrivacy(privacyForm, privacySaved);
  const savePrivacy = async () => {
    const cfg = { ...privacyForm };
    setPrivacySaving(true);
    try {
      try {
        await api.setPrivacyConfig(cfg);
      } catch (e) {
        setPrivacyMsg(t('settings.privacy.msg_save_failed', { error: errorText(e) }));
        return;
      }
      setPrivacySaved(cfg);
      setPrivacyMsg(
        cfg.mode === 'MaximumStealth'
          ? t('settings.privacy.msg_reconnecting', { kind: cfg.proxy_kind })
          : t('settings.privacy.msg_reconnecting_plain'),
      );
      try {
        await api.restartListener();
        setPrivacyMsg(t('settings.privacy.msg_saved'));
        onListenerRestarted?.(true);
      } catch (e) {
        setPrivacyMsg(t('settings.privacy.msg_saved_restart_failed', { error: errorText(e) }));
        onListenerRestarted?.(false);
      }
    } finally {
      setPrivacySaving(false);
    }
  };

  const relaysDirty = !sameList(relays, relaysSaved);
  const saveRelays = async () => {
    const list = relays.map((u) => u.trim()).filter((u) => u !== '');
    setRelaySaving(true);
    try {
      await api.setRelays(list);
      setRelays(list);
      setRelaysSaved(list);
      setRelayMsg(t('settings.relays.msg_saved'));
    } catch (e) {
      setRelayMsg(t('settings.relays.msg_save_failed', { error: errorText(e) }));
    } finally {
      setRelaySaving(false);
    }
  };

  const checkUpdates = async () => {
    setChecking(true);
    try {
      const info = await api.checkForUpdates();
      setUpdate(info);
      setUpdateMsg(info && info.available === true ? '' : t('settings.about.up_to_date'));
    } catch (e) {
      setUpdateMsg(t('settings.about.update_failed', { error: errorText(e) }));
    } finally {
      setChecking(false);
    }
  };

  const installUpdate = async () => {
    setInstalling(true);
    try {
      await api.installUpdate();
    } catch (e) {
      setUpdateMsg(t('settings.about.update_failed', { error: errorText(e) }));
    } finally {
      setInstalling(false);
    }
  };

  const reloadAudit = async () => {
    try {
      const entries = await api.readAuditLog(AUDIT_LIMIT);
      setAudit(Array.isArray(entries) ? entries : []);
      setAuditError(null);
    } catch (e) {
      setAuditError(errorText(e));
    }
  };

  const exportAudit = async () => {
    try {
      setExported(String(await api.exportAuditLog()));
    } catch (e) {
      setExported(`error: ${errorText(e)}`);
    }
  };

  const confirmWipe = async () => {
    if (confirmText.trim().toUpperCase() !== 'DELETE') {
      setDangerMsg(t('settings.danger.must_type_delete'));
      return;
    }
    try {
      await api.wipeAllData();
    } catch (e) {
      setDangerMsg(t('settings.danger.wipe_failed', { error: errorText(e) }));
    }
  };

  const categories = useMemo(
    () => Array.from(new Set(audit.map((e) => e.category).filter((c) => typeof c === 'string'))).sort(),
    [audit],
  );
  const shownAudit = auditCategory === ALL ? audit : audit.filter((e) => e.category === auditCategory);

  return (
    <Modal onClose={onClose} className="settings" label={t('settings.title')}>
      <div className="settings-head">
        <h2 className="modal-title">{t('settings.title')}</h2>
        <button type="button" className="close-x" aria-label={t('settings.close')} onClick={onClose}>
          ✕
        </button>
      </div>

      <section className="frame">
        <h3>{t('settings.identity.title')}</h3>
        {addressError !== null ? (
          <div className="magenta" role="alert">
            {addressError}
          </div>
        ) : (
          <>
            <AddressBlock address={address} qrSvg={qrSvg} />
            <div className="kv">
              <span>{t('settings.identity.fingerprint')}</span>{' '}
              <code data-testid="fingerprint">{address ? fingerprint(address) : ''}</code>
            </div>
            <div className="kv">
              <span>{t('settings.identity.signing_pub')}</span>{' '}
              <code data-testid="signing-pub">{address ? signingPubLine(address) : ''}</code>
            </div>
            <label className="field-label">
              {t('settings.identity.display_name_label')}
              <span className="inline">
                <input
                  className="neon-input"
                  placeholder={t('settings.identity.display_name_placeholder')}
                  value={name}
                  onChange={(e) => setName(e.target.value)}
                />
                {nameSaved && <span className="green">{t('settings.identity.display_name_saved')}</span>}
              </span>
            </label>
            <div className="hint">{t('settings.identity.display_name_hint')}</div>
            <label className="field-label">
              {t('settings.language.title')}
              <select
                className="neon-input"
                aria-label={t('settings.language.title')}
                value={language}
                onChange={(e) => chooseLanguage(e.target.value)}
              >
                <option value="auto">{t('settings.language.auto')}</option>
                <option value="en">{t('settings.language.en')}</option>
                <option value="de">{t('settings.language.de')}</option>
              </select>
            </label>
            <button type="button" className="neon-button" onClick={doBackup}>
              {t('settings.identity.backup_button')}
            </button>
            {backup && <div className={backup.ok ? 'cyan wrap-any' : 'magenta wrap-any'}>{backup.text}</div>}
          </>
        )}
      </section>

      <section className="frame">
        <h3>{t('settings.privacy.title')}</h3>
        <label className="radio">
          <input
            type="radio"
            name="privacy-mode"
            checked={privacyForm.mode === 'DailyUse'}
            onChange={() => setPrivacyForm((f) => ({ ...f, mode: 'DailyUse' }))}
          />
          {t('settings.privacy.daily_use')} <span className="hint">{t('settings.privacy.daily_use_hint')}</span>
        </label>
        <label className="radio">
          <input
            type="radio"
            name="privacy-mode"
            checked={privacyForm.mode === 'MaximumStealth'}
            onChange={() => setPrivacyForm((f) => ({ ...f, mode: 'MaximumStealth' }))}
          />
          {t('settings.privacy.max_stealth')} <span className="hint">{t('settings.privacy.max_stealth_hint')}</span>
        </label>
        {privacyForm.mode === 'MaximumStealth' && (
          <div className="indented">
            <label className="field-label">
              {t('settings.privacy.proxy_addr_label')}
              <input
                className="neon-input"
                placeholder="127.0.0.1:9050"
                value={privacyForm.proxy_addr}
                onChange={(e) => setPrivacyForm((f) => ({ ...f, proxy_addr: e.target.value }))}
              />
            </label>
            <div className="field-label">
              {t('settings.privacy.network_label')}
              {['Tor', 'Nym'].map((k) => (
                <label key={k} className="radio">
                  <input
                    type="radio"
                    name="proxy-kind"
                    checked={privacyForm.proxy_kind === k}
                    onChange={() => setPrivacyForm((f) => ({ ...f, proxy_kind: k }))}
                  />
                  {k}
                </label>
              ))}
            </div>
          </div>
        )}
        <div className="actions">
          <button type="button" className="neon-button" disabled={!privacyDirty || privacySaving} onClick={savePrivacy}>
            {privacySaving ? t('settings.privacy.saving') : t('settings.privacy.save')}
          </button>
          <button
            type="button"
            className="neon-button"
            disabled={!privacyDirty || privacySaving}
            onClick={() => {
              setPrivacyForm(privacySaved);
              setPrivacyMsg(t('settings.privacy.msg_discarded'));
            }}
          >
            {t('settings.privacy.discard')}
          </button>
        </div>
        {privacyMsg && <div className="message" data-testid="privacy-msg">{privacyMsg}</div>}
      </section>

      <section className="frame">
        <h3>{t('settings.relays.title')}</h3>
        {relays.map((url, i) => (
          <div key={i} className="relay-row">
            <input
              className="neon-input"
              placeholder={RELAY_PLACEHOLDER}
              value={url}
              aria-label={t('settings.relays.field_aria', { number: i + 1 })}
              onChange={(e) => setRelays((l) => l.map((u, j) => (j === i ? e.target.value : u)))}
            />
            <button type="button" className="neon-button small" onClick={() => setRelays((l) => l.filter((_, j) => j !== i))}>
              {t('settings.relays.remove')}
            </button>
          </div>
        ))}
        <button type="button" className="neon-button small" onClick={() => setRelays((l) => [...l, ''])}>
          {t('settings.relays.add')}
        </button>
        <div className="actions">
          <button type="button" className="neon-button" disabled={!relaysDirty || relaySaving} onClick={saveRelays}>
            {relaySaving ? t('settings.relays.saving') : t('settings.relays.save')}
          </button>
          <button
            type="button"
            className="neon-button"
            disabled={!relaysDirty}
            onClick={() => {
              setRelays(relaysSaved);
              setRelayMsg(t('settings.relays.msg_discarded'));
            }}
          >
            {t('settings.relays.discard')}
          </button>
        </div>
        {relayMsg && <div className="message" data-testid="relay-msg">{relayMsg}</div>}
      </section>

      <section className="frame">
        <h3>{t('settings.about.title')}</h3>
        <div className="kv">
          <span>{t('settings.about.version_label')}</span> <span data-testid="version">{version}</span>
        </div>
        <div className="by-line">
          {t('settings.about.by_line')} <span className="magenta">VE QUARLIN</span> · {MAKER_DOMAIN}
        </div>
        <button type="button" className="neon-button" disabled={checking || installing} onClick={checkUpdates}>
          {checking ? t('settings.about.checking_updates') : t('settings.about.check_updates_button')}
        </button>
        {update?.available === true && update.version && (
          <div>
            <div>{t('settings.about.update_available', { version: update.version })}</div>
            <button type="button" className="neon-button" disabled={installing} onClick={installUpdate}>
              {installing ? t('settings.about.installing_update') : t('settings.about.install_update_button')}
            </button>
          </div>
        )}
        {updateMsg && <div className="message" data-testid="update-msg">{updateMsg}</div>}
      </section>

      <section className="frame">
        <div className="audit-head">
          <h3>{t('settings.audit.title')}</h3>
          <label>
            {t('settings.audit.filter_label')}{' '}
            <select
              className="neon-input"
              aria-label={t('settings.audit.filter_label')}
              value={auditCategory}
              onChange={(e) => setAuditCategory(e.target.value)}
            >
              <option value={ALL}>{t('settings.audit.filter_all')}</option>
              {categories.map((c) => (
                <option key={c} value={c}>
                  {c}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="neon-button small" title="reload" onClick={reloadAudit}>
            ⟳
          </button>
          <button type="button" className="neon-button small" onClick={exportAudit}>
            {t('settings.audit.export_button')}
          </button>
        </div>
        {exported !== null && <div className="cyan wrap-any">{t('settings.audit.exported_path', { path: exported })}</div>}
        {auditError !== null && (
          <div className="magenta">{t('settings.audit.load_failed', { error: auditError })}</div>
        )}
        <div className="audit-table">
          {shownAudit.length === 0 ? (
            <div className="empty-hint">{t('settings.audit.empty')}</div>
          ) : (
            <table>
              <thead>
                <tr>
                  <th>{t('settings.audit.col_ts')}</th>
                  <th>{t('settings.audit.col_category')}</th>
                  <th>{t('settings.audit.col_event')}</th>
                  <th>{t('settings.audit.col_details')}</th>
                </tr>
              </thead>
              <tbody>
                {shownAudit.map((e, i) => (
                  <tr key={i} data-testid="audit-row">
                    <td>{e.ts}</td>
                    <td>
                      <span className={`badge ${BADGE[e.category] ?? 'grey'}`}>{e.category}</span>
                    </td>
                    <td>{e.event}</td>
                    <td className="wrap-any">{detailsText(e.details)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      </section>

      <section className="frame danger">
        <button type="button" className="danger-head" aria-expanded={dangerOpen} onClick={() => setDangerOpen((o) => !o)}>
          {dangerOpen ? '▾' : '▸'} {t('settings.danger.title')}
        </button>
        {dangerOpen && (
          <div>
            <p className="description">{t('settings.danger.description')}</p>
            {!confirming ? (
              <button
                type="button"
                className="neon-button-magenta"
                onClick={() => {
                  setConfirming(true);
                  setDangerMsg('');
                }}
              >
                {t('settings.danger.wipe_button')}
              </button>
            ) : (
              <div>
                <label className="field-label">
                  {t('settings.danger.type_delete')}
                  <input
                    className="neon-input"
                    autoFocus
                    placeholder="DELETE"
                    value={confirmText}
                    onChange={(e) => setConfirmText(e.target.value)}
                  />
                </label>
                <div className="actions">
                  <button type="button" className="neon-button-magenta" onClick={confirmWipe}>
                    {t('settings.danger.confirm_button')}
                  </button>
                  <button
                    type="button"
                    className="neon-button"
                    onClick={() => {
                      setConfirming(false);
                      setConfirmText('');
                      setDangerMsg('');
                    }}
                  >
                    {t('settings.danger.cancel_button')}
                  </button>
                </div>
                {dangerMsg && <div className="message magenta" data-testid="danger-msg">{dangerMsg}</div>}
              </div>
            )}
          </div>
        )}
      </section>
    </Modal>
  );
}
