// The root: the start-up sequence, the choice of screen, and the state that
// lives for the whole page.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText, useEnv } from './ipc';
import { onboardedFrom } from './firstScreens';
import { nextFrame } from './frames';
import { toRows, useConversation } from './conversation';
import type { StreamRow } from './model';
import { Onboarding } from './components/Onboarding';
import { IdentityGate } from './components/IdentityGate';
import { MainWindow } from './components/MainWindow';
import { isReload } from './pageLoad';

export { onboardedFrom };

export function App() {
  const { api, reload } = useEnv();
  const { i18n, t } = useTranslation();
  const conv = useConversation(api, i18n);
  // Known at once when the page asked before its first render and the
  // answer is in; else the start-up below waits for it.
  const [onboarded, setOnboarded] = useState<boolean | null>(() => {
    const known = api.answeredOnboarded();
    return known ? onboardedFrom(known) : null;
  });
  const [address, setAddress] = useState<string | null>(null);
  // get_address has answered or was refused (until then no address is no verdict).
  const [addressAsked, setAddressAsked] = useState(false);
  // The wizard and the identity gate end with a reload, once the address is
  // made: a reloaded page shows the background while it asks for the
  // address, not the gate, which would only flash up. A first start shows
  // the gate meanwhile, as its first screen is drawn (firstFrame.ts).
  const [gateWhileAsking] = useState(() => !isReload());
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [listenerError, setListenerError] = useState<string | null>(null);
  // The relays the running listener took: the stored list at its start.
  const [listened, setListened] = useState<string[]>([]);
  const listenerStarted = useRef(false);
  const convRef = useRef(conv);
  convRef.current = conv;

  // After a (re)start the listener holds the stored relay list; none when it failed.
  const noteListener = useCallback(
    async (running: boolean) => {
      if (!running) {
        setListened([]);
        return;
      }
      try {
        const urls = await api.listRelays();
        setListened(Array.isArray(urls) ? urls.filter((u): u is string => typeof u === 'string') : []);
      } catch {
        setListened([]);
      }
    },
    [api],
  );

  const startSession = useCallback(async () => {
    const c = convRef.current;
    let own: string;
    try {
      own = await api.getAddress();
      if (typeof own !== 'string' || own === '') return;
      setAddress(own);
    } catch {
      return;
    } finally {
      setAddressAsked(true);
    }
    try {
      const list = await api.listContacts();
      const contacts = Array.isArray(list) ? list : [];
      c.setContacts(contacts);
      if (contacts.length > 0) c.setActiveContact(contacts[0].label);
    } catch (e) {
      c.addSystem(t('app.system.load_contacts_failed', { error: errorText(e) }));
    }
    try {
      const st = await api.getConnectionStatus();
      if (st === 'connected' || st === 'disconnected' || st === 'connecting') c.setConnection(st);
    } catch {
      // keep the current state
    }
    if (!listenerStarted.current) {
      listenerStarted.current = true;
      try {
        const answer = await api.startListener();
        c.addSystem(String(answer ?? ''));
        await noteListener(true);
      } catch (e) {
        // A page loaded again (a reload) is refused a second start: it
        // takes the relays of the listener that an earlier load started.
        const running = await api.listenerRelays().catch(() => null);
        if (Array.isArray(running)) {
          setListened(running.filter((u): u is string => typeof u === 'string'));
          return;
        }
        const text = errorText(e);
        c.addSystem(t('app.system.listener_failed', { error: text }));
        setListenerError(text);
      }
    }
  }, [api, t, noteListener]);

  // The stored history: its newest part shows first, and the start-up goes
  // on; the older parts come once the start-up is through (their fetching
  // and parsing would hold the page while it starts), one after the other,
  // and take their place before the newest once all are in. Saving stays
  // off for this page load when any part fails: the stored history was not
  // read whole, and saving the rows in the stream would overwrite it.
  const showNewestHistory = useCallback(async (): Promise<(() => Promise<void>) | null> => {
    const c = convRef.current;
    try {
      const parts = await api.loadHistoryParts();
      const newest = await parts.part(parts.count - 1);
      c.historyShown(newest, parts.count > 1);
      if (parts.count === 1) {
        c.historyCompleted(null);
        return null;
      }
      return async () => {
        try {
          // Each part becomes rows as it comes: its records are not kept
          // beside the rows of the others.
          const older: StreamRow[][] = [];
          for (let i = parts.count - 2; i >= 0; i--) {
            // While a part comes in, the page paints no frame: one goes
            // first, with what changed meanwhile (the start-up's own rows,
            // an incoming message).
            await nextFrame();
            older.unshift(toRows(await parts.part(i)));
          }
          convRef.current.historyCompleted(older.flat());
        } catch (e) {
          convRef.current.historyFailed();
          console.warn('load_history failed:', errorText(e));
        }
      };
    } catch (e) {
      console.warn('load_history failed:', errorText(e));
      return null;
    }
  }, [api]);

  const runOnboarded = useCallback(async () => {
    const loadOlder = await showNewestHistory();
    try {
      await startSession();
    } finally {
      if (loadOlder) void loadOlder();
    }
  }, [showNewestHistory, startSession]);

  useEffect(() => {
    let cancelled = false;
    let unsubscribe: (() => void) | null = null;
    void conv.subscribe().then((off) => {
      if (cancelled) off();
      else unsubscribe = off;
    });
    api
      .checkForUpdates()
      .then((info) => {
        if (!cancelled && info && info.available === true) setUpdateAvailable(true);
      })
      .catch(() => {});
    api
      .isOnboarded()
      .then(
        (value) => onboardedFrom({ value }),
        (reason: unknown) => onboardedFrom({ refused: reason }),
      )
      .then((done) => {
        if (cancelled) return;
        setOnboarded(done);
        if (done) void runOnboarded();
      });
    return () => {
      cancelled = true;
      unsubscribe?.();
    };
    // The start-up runs once per page load.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (onboarded === null) return null;
  if (!onboarded) {
    return (
      <Onboarding
        onFinished={() => {
          // The wizard stays on screen until the page has reloaded: the
          // address is not known yet, so any other screen would be the
          // identity gate.
          reload();
        }}
      />
    );
  }
  if (!address) {
    if (!addressAsked && !gateWhileAsking) return null;
    return (
      <IdentityGate
        listenerError={listenerError}
        onGenerated={(addr) => {
          setAddress(addr);
          conv.addSystem(t('app.system.identity_generated'));
          reload();
        }}
      />
    );
  }
  return (
    <MainWindow
      conv={conv}
      address={address}
      updateAvailable={updateAvailable}
      relays={listened}
      onListenerRestarted={noteListener}
    />
  );
}
