// The message stream: one list of every row in arrival order. A history of
// tens of thousands of rows stays quick because only the rows in view (and a
// few around them) are in the document; the list measures each row as it
// shows, since wrapped text and file rows differ in height.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useVirtualizer } from '@tanstack/react-virtual';
import {
  formatSize as formatSizeOf,
  isHashMismatch,
  isTampered,
  labelColumn,
  type Row,
  type StreamRow,
} from '../model';

export interface JumpTarget {
  idx: number;
  /** Counts jumps, so that a second jump to the same row flashes it again. */
  seq: number;
}

const READ_VISIBILITY = 0.6;
const FLASH_MS = 1500;
/** A row of one line; each row is measured once it shows. */
const ROW_ESTIMATE_PX = 23;
/** Rows kept in the document above and below the view, for smooth scrolling. */
const OVERSCAN_ROWS = 8;
/** The list's own space above the first and below the last row. */
const LIST_PADDING_PX = 8;

const GLYPH: Record<Row['kind'], string> = { incoming: '◀', outgoing: '▶', system: '·' };

type RowWatch = (el: HTMLDivElement) => () => void;

export const MessageStream = memo(function MessageStream({
  rows,
  active,
  jump,
  onVisible,
  onOpenFolder,
  onBind,
}: {
  rows: StreamRow[];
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

  // Rows change in place (receipts, bindings) keeping their keys; keys move
  // only when rows come before them, which changes the count as well.
  const getItemKey = useCallback((index: number) => rowsRef.current[index].key, []);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE_PX,
    getItemKey,
    overscan: OVERSCAN_ROWS,
    paddingStart: LIST_PADDING_PX,
    paddingEnd: LIST_PADDING_PX,
    // A chat: rows that grow while the end is in view keep the end in view.
    anchorTo: 'end',
    // The stream opens at its newest rows, not at the top first.
    initialOffset: () => rowsRef.current.length * ROW_ESTIMATE_PX,
  });

  // Read receipts: rows at least 60 % visible while the document has the
  // focus. Only the rows in the document are watched: each one from when it
  // shows until it leaves; the watch itself is renewed when rows come or go.
  const readWatch = useRef<IntersectionObserver | null>(null);
  const shownRows = useRef(new Set<HTMLDivElement>());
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
    shownRows.current.forEach((el) => observer.observe(el));
    readWatch.current = observer;
    return () => {
      observer.disconnect();
      if (readWatch.current === observer) readWatch.current = null;
    };
  }, [rows.length]);

  const watchRow = useCallback<RowWatch>(
    (el) => {
      virtualizer.measureElement(el);
      shownRows.current.add(el);
      readWatch.current?.observe(el);
      return () => {
        shownRows.current.delete(el);
        readWatch.current?.unobserve(el);
      };
    },
    [virtualizer],
  );

  // While the list scrolls smoothly it measures only the rows near its
  // target; once there, every row in the document takes its real height, so
  // that the list's idea of where each row is matches the page.
  const measureShownRows = useCallback(() => {
    for (const el of shownRows.current) {
      if (el.isConnected) virtualizer.resizeItem(Number(el.dataset.index), el.offsetHeight);
    }
  }, [virtualizer]);

  // New rows scroll the stream to its end unless a jump target holds it; the
  // first rows it shows, it shows at their end at once.
  const opened = useRef(false);
  useLayoutEffect(() => {
    if (jump || rows.length === 0) return;
    virtualizer.scrollToEnd({ behavior: opened.current ? 'smooth' : 'auto', onSettled: measureShownRows });
    opened.current = true;
  }, [rows, jump, virtualizer, measureShownRows]);

  // A search hit: the row comes to the centre of the view, however far back,
  // and flashes.
  useEffect(() => {
    if (!jump) return;
    virtualizer.scrollToIndex(jump.idx, { align: 'center', behavior: 'smooth', onSettled: measureShownRows });
    setFlash(jump);
    const timer = setTimeout(() => setFlash(null), FLASH_MS);
    return () => clearTimeout(timer);
  }, [jump, virtualizer, measureShownRows]);

  const items = virtualizer.getVirtualItems();
  const last = rows.length - 1;
  return (
    <section className="message-stream">
      <div className="stream-title">{active ? `#${active}` : t('message_stream.title_default')}</div>
      <div className="stream-rows" ref={scroller} data-testid="stream">
        {rows.length === 0 ? (
          <div className="empty-hint">{t('message_stream.empty')}</div>
        ) : (
          <div className="stream-sizer" style={{ height: virtualizer.getTotalSize() }}>
            <div className="stream-window" style={{ transform: `translateY(${items[0]?.start ?? 0}px)` }}>
              {items.map((item) => (
                <StreamRowView
                  key={item.key}
                  row={rows[item.index]}
                  index={item.index}
                  newest={item.index === last}
                  flashSeq={flash && flash.idx === item.index ? flash.seq : null}
                  watch={watchRow}
                  onOpenFolder={onOpenFolder}
                  onBind={onBind}
                />
              ))}
            </div>
          </div>
        )}
      </div>
    </section>
  );
});

const StreamRowView = memo(function StreamRowView({
  row,
  index,
  newest,
  flashSeq,
  watch,
  onOpenFolder,
  onBind,
}: {
  row: Row;
  index: number;
  newest: boolean;
  flashSeq: number | null;
  watch: RowWatch;
  onOpenFolder: () => void;
  onBind: () => void;
}) {
  const { t } = useTranslation();
  const tampered = isTampered(row);
  const mismatch = isHashMismatch(row);
  const warned = tampered || mismatch;
  const classes = [
    'row',
    row.kind,
    warned ? 'warned' : '',
    newest && row.kind === 'incoming' ? 'slide-in-right' : '',
    newest && row.kind === 'outgoing' ? 'slide-in-left' : '',
    flashSeq !== null ? `flash flash-${flashSeq % 2}` : '',
  ];
  const meta = row.row_kind === 'file' ? row.file_meta : undefined;
  // A file whose digest did not match is never offered for opening.
  const openable = !!meta?.saved_path && !mismatch;
  return (
    <div
      ref={watch}
      data-index={index}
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
});
