import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { formatSize as formatSizeOf, isHashMismatch, isTampered, labelColumn, type Row } from '../model';

export interface JumpTarget {
  idx: number;
  /** Counts jumps, so that a second jump to the same row flashes it again. */
  seq: number;
}

const READ_VISIBILITY = 0.6;
const FLASH_MS = 1500;

const GLYPH: Record<Row['kind'], string> = { incoming: '◀', outgoing: '▶', system: '·' };

export function MessageStream({
  rows,
  active,
  jump,
  onVisible,
  onOpenFolder,
  onBind,
}: {
  rows: Row[];
  active: string | null;
  jump: JumpTarget | null;
  onVisible: (row: Row) => void;
  onOpenFolder: () => void;
  onBind: () => void;
}) {
  const { t } = useTranslation();
  const scroller = useRef<HTMLDivElement>(null);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const onVisibleRef = useRef(onVisible);
  onVisibleRef.current = onVisible;
  const [flash, setFlash] = useState<JumpTarget | null>(null);

  // Read receipts: rows at least 60 % visible while the document has the focus.
  useEffect(() => {
    const root = scroller.current;
    if (!root || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (!document.hasFocus()) return;
        for (const entry of entries) {
          if (!entry.isIntersecting || entry.intersectionRatio < READ_VISIBILITY) continue;
          const idx = Number((entry.target as HTMLElement).dataset.index);
          const row = rowsRef.current[idx];
          if (row) onVisibleRef.current(row);
        }
      },
      { root, threshold: READ_VISIBILITY },
    );
    root.querySelectorAll('[data-index]').forEach((el) => observer.observe(el));
    return () => observer.disconnect();
  }, [rows.length]);

  // New rows scroll the stream to its end unless a jump target holds it.
  useLayoutEffect(() => {
    if (jump) return;
    const el = scroller.current;
    if (el && typeof el.scrollTo === 'function') el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, [rows, jump]);

  useEffect(() => {
    if (!jump) return;
    const el = scroller.current?.querySelector<HTMLElement>(`[data-index="${jump.idx}"]`);
    el?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
    setFlash(jump);
    const timer = setTimeout(() => setFlash(null), FLASH_MS);
    return () => clearTimeout(timer);
  }, [jump]);

  return (
    <section className="message-stream">
      <div className="stream-title">{active ? `#${active}` : t('message_stream.title_default')}</div>
      <div className="stream-rows" ref={scroller} data-testid="stream">
        {rows.length === 0 && <div className="empty-hint">{t('message_stream.empty')}</div>}
        {rows.map((row, idx) => {
          const tampered = isTampered(row);
          const mismatch = isHashMismatch(row);
          const warned = tampered || mismatch;
          const newest = idx === rows.length - 1;
          const classes = [
            'row',
            row.kind,
            warned ? 'warned' : '',
            newest && row.kind === 'incoming' ? 'slide-in-right' : '',
            newest && row.kind === 'outgoing' ? 'slide-in-left' : '',
            flash && flash.idx === idx ? `flash flash-${flash.seq % 2}` : '',
          ];
          const meta = row.row_kind === 'file' ? row.file_meta : undefined;
          // A file whose digest did not match is never offered for opening.
          const openable = !!meta?.saved_path && !mismatch;
          return (
            <div
              key={idx}
              data-index={idx}
              data-testid="row"
              className={classes.filter(Boolean).join(' ')}
              title={
                warned
                  ? tampered
                    ? t('message_stream.tampered_title')
                    : t('message_stream.hash_mismatch_title')
                  : undefined
              }
            >
              <span className="ts">{row.ts}</span>
              <span className={`glyph ${row.kind}`}>{GLYPH[row.kind]}</span>
              {warned && (
                <span
                  className="warn"
                  role="img"
                  aria-label={tampered ? t('message_stream.warn_tampered') : t('message_stream.warn_hash')}
                >
                  ⚠
                </span>
              )}
              <span className="label-col">{labelColumn(row.label)}</span>
              <span className="content">
                {meta ? (
                  <>
                    📎 {t(row.kind === 'outgoing' ? 'message_stream.sent_label' : 'message_stream.received_label')}{' '}
                    {openable ? (
                      <button
                        type="button"
                        className="link-button"
                        title={t('message_stream.saved_to', { path: meta.saved_path })}
                        onClick={onOpenFolder}
                      >
                        {meta.filename}
                      </button>
                    ) : (
                      <b>{meta.filename}</b>
                    )}{' '}
                    ({formatSizeOf(meta.size)})
                    {row.kind === 'incoming' && openable && (
                      <button
                        type="button"
                        className="neon-button small"
                        title={t('message_stream.open_folder_title')}
                        onClick={onOpenFolder}
                      >
                        {t('message_stream.open_folder_button')}
                      </button>
                    )}
                  </>
                ) : tampered ? (
                  <span className="glitch" data-text={row.body}>
                    {row.body}
                  </span>
                ) : (
                  <span className={row.kind === 'system' ? 'system-text' : undefined}>{row.body}</span>
                )}
              </span>
              {row.kind === 'incoming' && row.label.startsWith('?') && (
                <button
                  type="button"
                  className="neon-button-magenta small"
                  title={t('message_stream.bind_button_title', { label: row.label })}
                  onClick={onBind}
                >
                  {t('message_stream.bind_button')}
                </button>
              )}
              {row.kind === 'outgoing' && row.delivery_state && (
                <span
                  className={`delivery ${row.delivery_state}`}
                  title={`delivery: ${row.delivery_state}`}
                  aria-label={`delivery: ${row.delivery_state}`}
                >
                  {row.delivery_state === 'sent' ? '✓' : '✓✓'}
                </span>
              )}
            </div>
          );
        })}
      </div>
    </section>
  );
}
