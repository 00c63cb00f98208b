// The group pane: status of the one MLS group, initialise, create, key
// package, invite, directory, group send and the group log.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText, useApi } from '../ipc';
import type { Conversation } from '../conversation';

const COPIED_MS = 1200;

function CopyBox({ label, value }: { label: string; value: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(value);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <div className="copy-box">
      <div className="copy-head">
        <span className="small-label">{label}</span>
        <button type="button" className="neon-button small" onClick={copy}>
          {copied ? t('channels_pane.copy.copied') : t('channels_pane.copy.copy')}
        </button>
      </div>
      <div className="copy-value" data-testid="copy-value">
        {value}
      </div>
    </div>
  );
}

const GLYPH = { incoming: '◀', outgoing: '▶', system: '·' } as const;

// One run of an action at a time: a second press while the first is still
// under way (Enter twice, or Enter and then the button) does nothing, as in
// the one-to-one input bar. The ref answers at once; the state disables the
// button for the user.
function useOneAtATime(): [boolean, (work: () => Promise<void>) => Promise<void>] {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return [busy, run];
}

export function ChannelsPane({ conv }: { conv: Conversation }) {
  const { t } = useTranslation();
  const api = useApi();
  const { groupStatus: st, groupLog, addGroupLog, refreshGroup } = conv;
  const [identityLabel, setIdentityLabel] = useState('');
  const [keyPackage, setKeyPackage] = useState<string | null>(null);
  const [kp, setKp] = useState('');
  const [peerLabel, setPeerLabel] = useState('');
  const [peerAddress, setPeerAddress] = useState('');
  const [peerSigning, setPeerSigning] = useState('');
  const [groupText, setGroupText] = useState('');
  const [initialising, oneInit] = useOneAtATime();
  const [creating, oneCreate] = useOneAtATime();
  const [inviting, oneInvite] = useOneAtATime();
  const [sending, oneSend] = useOneAtATime();

  useEffect(() => {
    void refreshGroup();
  }, [refreshGroup]);

  const initialized = st?.initialized === true;
  const inGroup = st?.in_group === true;
  const members = Array.isArray(st?.members) ? st!.members : [];

  const init = () =>
    oneInit(async () => {
      const label = identityLabel.trim();
      try {
        await api.mlsInit(label);
        addGroupLog('system', t('channels_pane.init.initialized', { label }));
        void refreshGroup();
      } catch (e) {
        addGroupLog('system', t('channels_pane.init.init_failed', { error: errorText(e) }));
      }
    });

  const create = () =>
    oneCreate(async () => {
      try {
        await api.mlsCreateGroup();
        addGroupLog('system', t('channels_pane.create.created'));
        void refreshGroup();
      } catch (e) {
        addGroupLog('system', t('channels_pane.create.create_failed', { error: errorText(e) }));
      }
    });

  const publish = async () => {
    try {
      const b64 = await api.mlsPublishKeyPackage();
      const text = typeof b64 === 'string' ? b64 : '';
      setKeyPackage(text);
      addGroupLog('system', t('channels_pane.share_kp.kp_generated', { chars: text.length }));
    } catch (e) {
      addGroupLog('system', t('channels_pane.share_kp.publish_failed', { error: errorText(e) }));
    }
  };

  const invite = () =>
    oneInvite(async () => {
      const label = peerLabel.trim();
      try {
        await api.mlsAddMember(kp.trim(), label, peerAddress.trim(), peerSigning.trim());
        addGroupLog('system', t('channels_pane.invite.invited', { label }));
        setKp('');
        setPeerLabel('');
        setPeerAddress('');
        setPeerSigning('');
        void refreshGroup();
      } catch (e) {
        addGroupLog('system', t('channels_pane.invite.add_failed', { error: errorText(e) }));
      }
    });

  const sendToGroup = () =>
    oneSend(async () => {
      const text = groupText;
      if (text.trim() === '') return;
      try {
        await api.mlsEncrypt(text);
        addGroupLog('outgoing', text);
        setGroupText('');
        void refreshGroup();
      } catch (e) {
        addGroupLog('system', t('channels_pane.send.send_failed', { error: errorText(e) }));
      }
    });

  const yesNo = (v: boolean) => (
    <span className={v ? 'green' : 'magenta'}>{v ? t('channels_pane.status.yes') : t('channels_pane.status.no')}</span>
  );
  const inviteReady = [kp, peerLabel, peerAddress, peerSigning].every((v) => v.trim() !== '');

  return (
    <div className="channels-pane">
      <div className="pane-header sticky">
        <span>{t('channels_pane.header')}</span>
        <button type="button" className="neon-button small" title={t('channels_pane.refresh_title')} onClick={() => void refreshGroup()}>
          ⟳
        </button>
      </div>

      <section className="frame" data-testid="mls-status">
        <h3>{t('channels_pane.status.title')}</h3>
        <div className="kv">
          <span>{t('channels_pane.status.initialized')}</span> {yesNo(initialized)}
        </div>
        <div className="kv">
          <span>{t('channels_pane.status.in_group')}</span> {yesNo(inGroup)}
        </div>
        <div className="kv">
          <span>{t('channels_pane.status.members_mls')}</span> <span>{st?.member_count ?? 0}</span>
        </div>
        <div className="kv">
          <span>{t('channels_pane.status.directory')}</span> <span>{members.length}</span>
        </div>
        {st?.identity_label && (
          <div className="kv">
            <span>{t('channels_pane.status.identity')}</span> <span className="ellipsis">{st.identity_label}</span>
          </div>
        )}
      </section>

      {!initialized && (
        <section className="frame">
          <h3>{t('channels_pane.init.title')}</h3>
          <input
            className="neon-input"
            placeholder={t('channels_pane.init.label_placeholder')}
            value={identityLabel}
            onChange={(e) => setIdentityLabel(e.target.value)}
          />
          <button
            type="button"
            className="neon-button"
            disabled={initialising || identityLabel.trim() === ''}
            onClick={() => void init()}
          >
            {t('channels_pane.init.init_button')}
          </button>
        </section>
      )}

      {initialized && !inGroup && (
        <section className="frame">
          <h3>{t('channels_pane.create.title')}</h3>
          <button type="button" className="neon-button" disabled={creating} onClick={() => void create()}>
            {t('channels_pane.create.create_button')}
          </button>
          <div className="hint">{t('channels_pane.create.wait_hint')}</div>
        </section>
      )}

      {initialized && (
        <section className="frame">
          <h3>{t('channels_pane.share_kp.title')}</h3>
          <button type="button" className="neon-button" onClick={publish}>
            {keyPackage !== null ? t('channels_pane.share_kp.regenerate_button') : t('channels_pane.share_kp.show_button')}
          </button>
          {keyPackage !== null && <CopyBox label={t('channels_pane.share_kp.kp_label')} value={keyPackage} />}
        </section>
      )}

      {initialized && inGroup && (
        <section className="frame">
          <h3>{t('channels_pane.invite.title')}</h3>
          <textarea
            className="neon-input"
            rows={3}
            placeholder={t('channels_pane.invite.kp_placeholder')}
            value={kp}
            onChange={(e) => setKp(e.target.value)}
          />
          <input
            className="neon-input"
            placeholder={t('channels_pane.invite.label_placeholder')}
            value={peerLabel}
            onChange={(e) => setPeerLabel(e.target.value)}
          />
          <input
            className="neon-input"
            placeholder={t('channels_pane.invite.address_placeholder')}
            value={peerAddress}
            onChange={(e) => setPeerAddress(e.target.value)}
          />
          <input
            className="neon-input"
            placeholder={t('channels_pane.invite.signing_placeholder')}
            value={peerSigning}
            onChange={(e) => setPeerSigning(e.target.value)}
          />
          <button type="button" className="neon-button" disabled={inviting || !inviteReady} onClick={() => void invite()}>
            {t('channels_pane.invite.add_button')}
          </button>
          <div className="hint">{t('channels_pane.invite.auto_ship_hint')}</div>
        </section>
      )}

      {initialized && inGroup && members.length > 0 && (
        <section className="frame">
          <h3>{t('channels_pane.directory.title')}</h3>
          {members.map((m) => (
            <div key={m.signing_pub_hex || m.label} className="member">
              <span className="green member-label">{m.label}</span>{' '}
              <span className="dim" title={m.address}>
                {m.address.slice(0, 24)}…
              </span>
            </div>
          ))}
        </section>
      )}

      {initialized && inGroup && (
        <section className="frame">
          <h3>{t('channels_pane.send.title')}</h3>
          <input
            className="neon-input"
            placeholder={t('channels_pane.send.placeholder')}
            value={groupText}
            onChange={(e) => setGroupText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                void sendToGroup();
              }
            }}
          />
          <button
            type="button"
            className="neon-button"
            disabled={sending || groupText.trim() === ''}
            onClick={() => void sendToGroup()}
          >
            {t('channels_pane.send.send_button')}
          </button>
          <div className="hint">
            {members.length === 1
              ? t('channels_pane.send.fanout_hint_one', { count: 1 })
              : t('channels_pane.send.fanout_hint_other', { count: members.length })}
          </div>
        </section>
      )}

      <section className="frame">
        <h3>{t('channels_pane.log.title')}</h3>
        <div className="group-log" data-testid="group-log">
          {groupLog.length === 0 ? (
            <div className="empty-hint">{t('channels_pane.log.empty')}</div>
          ) : (
            groupLog.map((e, i) => (
              <div key={i} className={`log-entry ${e.kind}`}>
                <span className="log-ts">{e.ts}</span>
                <span className={`glyph ${e.kind}`}>{GLYPH[e.kind]}</span>
                <span className="log-body">{e.body}</span>
              </div>
            ))
          )}
        </div>
      </section>
    </div>
  );
}
