// Search over the saved history, debounced, with stale answers dropped.
import { useEffect, useRef, useState } from 'react';
import { errorText, useApi, type Contact, type SearchHit } from '../ipc';
import { highlightSegments } from '../highlight';

const DEBOUNCE_MS = 200;
const LIMIT = 100;

export function SearchOverlay({
  contacts,
  onClose,
  onJump,
}: {
  contacts: Contact[];
  onClose: () => void;
  onJump: (msgIdx: number) => void;
}) {
  const api = useApi();
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState('');
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [searching, setSearching] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const seq = useRef(0);
  const field = useRef<HTMLInputElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    field.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onCloseRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      if (timer.current) clearTimeout(timer.current);
      // Answers that arrive after closing are dropped.
      seq.current += 1;
    };
  }, []);

  const schedule = (q: string, f: string) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const trimmed = q.trim();
    if (trimmed === '') {
      seq.current += 1;
      setHits([]);
      setError(null);
      setSearching(false);
      return;
    }
    setSearching(true);
    timer.current = setTimeout(async () => {
      timer.current = null;
      const mine = ++seq.current;
      try {
        const answer = await api.searchMessages(trimmed, f === '' ? null : f, LIMIT);
        if (mine !== seq.current) return;
        setHits(Array.isArray(answer) ? answer : []);
        setError(null);
      } catch (e) {
        if (mine !== seq.current) return;
        setError(errorText(e));
        setHits([]);
      }
      // A newer search may already be waiting for its timer.
      setSearching(timer.current !== null);
    }, DEBOUNCE_MS);
  };

  const labels = Array.from(new Set(contacts.map((c) => c.label)));
  const blank = query.trim() === '';

  return (
    <div className="search-overlay" role="search">
      <div className="search-head">
        <span className="search-title">search</span>
        <input
          ref={field}
          className="neon-input"
          placeholder="type to search messages…"
          aria-label="Search messages"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            schedule(e.target.value, filter);
          }}
        />
        <select
          className="neon-input"
          aria-label="Filter by sender"
          value={filter}
          onChange={(e) => {
            setFilter(e.target.value);
            schedule(query, e.target.value);
          }}
        >
          <option value="">(any sender)</option>
          {labels.map((l) => (
            <option key={l} value={l}>
              {l}
            </option>
          ))}
        </select>
        <button type="button" className="close-x" title="Close (Esc)" aria-label="Close search" onClick={onClose}>
          ×
        </button>
      </div>
      <div className="search-results" data-testid="search-results">
        {error !== null && <div className="red">search error: {error}</div>}
        {blank && error === null && <div className="hint">(start typing — search runs after 200ms of idle)</div>}
        {!blank && hits.length === 0 && error === null && !searching && <div className="hint">no matches</div>}
        {searching && hits.length === 0 && <div className="hint">searching…</div>}
        {hits.map((h, i) => {
          const ranges = Array.isArray(h.match_ranges) ? h.match_ranges : [];
          const fileOnly = h.kind === 'file' && ranges.length === 0;
          return (
            <button
              type="button"
              key={`${h.msg_idx}-${i}`}
              className="hit"
              data-testid="hit"
              onClick={() => onJump(h.msg_idx)}
            >
              <span className="dim">[{h.timestamp}]</span> <span className="magenta hit-label">{h.sender_label}</span>{' '}
              {fileOnly ? (
                <span className="cyan italic">[file] {h.plaintext}</span>
              ) : (
                <span className="hit-text">
                  {highlightSegments(h.plaintext ?? '', ranges).map((s, j) =>
                    s.hit ? (
                      <mark key={j} className="match">
                        {s.text}
                      </mark>
                    ) : (
                      <span key={j}>{s.text}</span>
                    ),
                  )}
                </span>
              )}
            </button>
          );
        })}
        {hits.length >= LIMIT && (
          <div className="hint">showing first {LIMIT} matches — refine the query for more</div>
        )}
      </div>
    </div>
  );
}
