// The main window: header, tabs, left pane, stream with search, input bar,
// footer, drop overlay and dialogs.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText, useApi } from '../ipc';
import type { Conversation } from '../conversation';
import { headerShortAddress } from '../model';
import { ContactsPane } from './ContactsPane';
import { ChannelsPane } from './ChannelsPane';
import { MessageStream, type JumpTarget } from './MessageStream';
import { InputBar } from './InputBar';
import { StatusFooter } from './StatusFooter';
import { AddContactModal } from './AddContactModal';
import { BindModal } from './BindModal';
import { SettingsDialog } from './SettingsDialog';
import { SearchOverlay } from './SearchOverlay';

type Dialog = 'none' | 'add' | 'bind' | 'settings';

/** A dialog's answer: a path text or an object carrying one; anything else is ignored. */
export function chosenPath(answer: unknown): string | null {
  if (typeof answer === 'string') return answer;
  if (answer && typeof answer === 'object' && !Array.isArray(answer)) {
    const p = (answer as { path?: unknown }).path;
    if (typeof p === 'string') return p;
  }
  return null;
}

function pathsOf(payload: unknown): string[] {
  if (payload && typeof payload === 'object' && Array.isArray((payload as { paths?: unknown }).paths)) {
    return ((payload as { paths: unknown[] }).paths).filter((p): p is string => typeof p === 'string');
  }
  return [];
}

export function MainWindow({
  conv,
  address,
  updateAvailable,
  relays,
  onListenerRestarted,
}: {
  conv: Conversation;
  address: string;
  updateAvailable: boolean;
  /** The relays the listener runs on. */
  relays: string[];
  onListenerRestarted: (running: boolean) => void;
}) {
  const { t } = useTranslation();
  const api = useApi();
  const [tab, setTab] = useState<'contacts' | 'channels'>('contacts');
  const [dialog, setDialog] = useState<Dialog>('none');
  const [dragOver, setDragOver] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [jump, setJump] = useState<JumpTarget | null>(null);
  const [uploading, setUploading] = useState(false);
  const active = conv.activeContact;

  const searchOpenRef = useRef(searchOpen);
  searchOpenRef.current = searchOpen;

  // Ctrl+F / Cmd+F toggles the search; closing it this way also forgets the jump target.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === 'f' || e.key === 'F')) {
        e.preventDefault();
        if (searchOpenRef.current) {
          setSearchOpen(false);
          setJump(null);
        } else {
          setSearchOpen(true);
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Native drag and drop of files onto the window, followed again for each active contact.
  const sendFile = conv.sendFile;
  useEffect(() => {
    let cancelled = false;
    const offs: (() => void)[] = [];
    const sub = async (event: string, cb: (p: unknown) => void) => {
      try {
        const off = await api.listen(event, cb);
        if (cancelled) off();
        else offs.push(off);
      } catch (e) {
        console.warn(`drag-and-drop subscription failed (${event}):`, errorText(e));
      }
    };
    void sub('file-drop-hover', () => setDragOver(true));
    void sub('file-drop-cancelled', () => setDragOver(false));
    void sub('file-drop', (p) => {
      setDragOver(false);
      for (const path of pathsOf(p)) void sendFile(path, active);
    });
    return () => {
      cancelled = true;
      offs.forEach((off) => off());
    };
  }, [api, active, sendFile]);

  const attach = useCallback(async () => {
    setUploading(true);
    try {
      const answer = await api.openFileDialog(t('input_bar.file_picker_title', { label: active ?? '' }));
      const path = chosenPath(answer);
      if (path === null) return;
      await sendFile(path, active);
    } catch (e) {
      console.warn('file dialog failed:', errorText(e));
    } finally {
      setUploading(false);
    }
  }, [api, active, sendFile, t]);

  const typingUntil = active ? conv.typing[active] : undefined;
  const typingLabel = active && typingUntil !== undefined && typingUntil > Date.now() ? active : null;

  const openBind = useCallback(() => setDialog('bind'), []);
  const closeSearch = useCallback(() => setSearchOpen(false), []);

  const jumpTo = useCallback((idx: number) => {
    setJump((j) => ({ idx, seq: (j?.seq ?? 0) + 1 }));
    setSearchOpen(false);
  }, []);

  return (
    <div className="main-window">
      {updateAvailable && <div className="update-banner">{t('app.update_banner')}</div>}
      <header className="app-header">
        <div className="brand">
          <span className="brand-initial">H</span>
          <span className="brand-name">HALVORSTINE</span>
          <span className="brand-sep">·</span>
          <span className="brand-subtitle">{t('app.header.brand_subtitle')}</span>
        </div>
        <div className="you">
          <span className="you-label">{t('app.header.you_label')}</span>{' '}
          <span className="you-address" title={address}>
            {headerShortAddress(address)}
          </span>
        </div>
      </header>
      <nav className="tab-bar" role="tablist">
        <button
          type="button"
          role="tab"
          aria-selected={tab === 'contacts'}
          className={`tab ${tab === 'contacts' ? 'active-green' : ''}`}
          onClick={() => setTab('contacts')}
        >
          {t('app.tabs.contacts')}
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={tab === 'channels'}
          className={`tab ${tab === 'channels' ? 'active-magenta' : ''}`}
          onClick={() => setTab('channels')}
        >
          {t('app.tabs.channels')}
        </button>
      </nav>
      <div className="body">
        <div className="left-pane fade-in" key={tab}>
          {tab === 'contacts' ? (
            <ContactsPane
              contacts={conv.contacts}
              active={active}
              pendingUnbound={conv.pendingUnbound}
              onSelect={conv.setActiveContact}
              onAdd={() => setDialog('add')}
              onBind={() => setDialog('bind')}
            />
          ) : (
            <ChannelsPane conv={conv} />
          )}
        </div>
        <main className="main-area">
          {searchOpen && (
            <SearchOverlay contacts={conv.contacts} onClose={closeSearch} onJump={jumpTo} />
          )}
          <MessageStream
            rows={conv.rows}
            active={active}
            // A hit's place is its place in the stored history: a jump waits
            // until the older rows are in before the newest.
            jump={conv.olderHistoryPending ? null : jump}
            onVisible={conv.reportRead}
            onOpenFolder={conv.openDownloads}
            onBind={openBind}
          />
          <InputBar
            active={active}
            typingLabel={typingLabel}
            uploading={uploading}
            onSend={conv.sendText}
            onTyping={conv.pingTyping}
            onAttach={attach}
          />
          {dragOver && (
            <div className="drop-overlay" data-testid="drop-overlay">
              {t('app.drop_overlay', { label: active ?? t('app.drop_overlay_no_contact') })}
            </div>
          )}
        </main>
      </div>
      <StatusFooter
        connection={conv.connection}
        scanned={conv.scanned}
        decrypted={conv.decrypted}
        relays={relays}
        onSettings={() => setDialog('settings')}
      />
      {dialog === 'add' && <AddContactModal onClose={() => setDialog('none')} onSave={conv.addContact} />}
      {dialog === 'bind' && (
        <BindModal
          contacts={conv.contacts}
          pendingKey={conv.pendingUnbound}
          onClose={() => setDialog('none')}
          onBind={async (label) => {
            if (await conv.bindUnbound(label)) setDialog('none');
          }}
        />
      )}
      {dialog === 'settings' && (
        <SettingsDialog onClose={() => setDialog('none')} onListenerRestarted={onListenerRestarted} />
      )}
    </div>
  );
}
