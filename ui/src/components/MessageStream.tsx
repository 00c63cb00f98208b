// The message stream: one list of every row in arrival order. A history of
// tens of thousands of rows stays quick because only the rows in view (and a
// few around them) are in the document; the list measures each row as it
// shows, since wrapped text and file rows differ in height.
//
// The list lays out every row it is told of again whenever their number
// changes: at 100,000 rows that is far too much work for each new message.
// So it is told of room for rows, in steps of ROOM_STEP: the rows to come
// take no height and are never drawn, and a new row only takes its place in
// that room. Its height, once measured, moves the rows after it, which are
// only the room's; the list lays out all rows again only once the room is
// full.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { defaultRangeExtractor, useVirtualizer, type Range, type Virtualizer } from '@tanstack/react-virtual';
import {
  formatSize as formatSizeOf,
  isHashMismatch,
  isTampered,
  labelColumn,
  type Row,
  type StreamRow,
} from '../model';
import type { RowSource } from '../rowList';
import { streamScroller } from './streamScroll';
import { moveForKey, moveStream } from './streamKeys';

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
/** The room for rows grows in steps of this many rows. */
export const ROOM_STEP = 1024;

/**
 * The rows the list is told of: the rows there are and room for more. The
 * last entry is always room: a row taking it would change the list's last
 * key, which lays every row out again as well.
 */
export const roomFor = (rows: number) => (rows === 0 ? 0 : (Math.floor(rows / ROOM_STEP) + 1) * ROOM_STEP);

const GLYPH: Record<Row['kind'], string> = { incoming: '◀', outgoing: '▶', system: '·' };

type RowWatch = (el: HTMLDivElement) => () => void;

/** What the list was last told of the rows. */
interface LaidOut {
  rows: number;
  room: number;
  firstKey: number | null;
  lastKey: number | null;
  /** The first of the rows that took their place in the room at the estimate. */
  placedFrom: number;
}

type StreamVirtualizer = Virtualizer<HTMLDivElement, Element>;

/**
 * Tells the list of rows that came while its room stayed the same: it sees
 * the same number of entries with the same keys at both ends and so would
 * keep its layout. New rows at the end were laid out as room, without
 * height: they take their place at the estimate from the first of them on,
 * and only the entries after it are laid out again. Rows that came before
 * the others change the first key, which the list sees itself (keeping the
 * row in view where it was); any other change of the number of rows within
 * the room lays out every row again.
 */
function placeNewRows(virtualizer: StreamVirtualizer, laidOut: { current: LaidOut }, rows: RowSource<StreamRow>) {
  const was = laidOut.current;
  const room = roomFor(rows.length);
  const firstKey = rows.at(0)?.key ?? null;
  const lastKey = rows.at(rows.length - 1)?.key ?? null;
  laidOut.current = { rows: rows.length, room, firstKey, lastKey, placedFrom: was.placedFrom };
  if (room !== was.room || (rows.length === was.rows && firstKey === was.firstKey && lastKey === was.lastKey)) return;
  const appended =
    rows.length > was.rows && was.rows > 0 && firstKey === was.firstKey && rows.at(was.rows - 1)!.key === was.lastKey;
  if (!appended) {
    if (firstKey === was.firstKey) virtualizer.measure();
    return;
  }
  // Taking its place is not a row growing while the end is in view: the
  // stream's own smooth scroll brings it into view, the list must not jump
  // there first.
  laidOut.current.placedFrom = was.rows;
  const { options } = virtualizer;
  const atEnd = options.scrollEndThreshold;
  options.scrollEndThreshold = -Infinity;
  try {
    virtualizer.resizeItem(was.rows, ROW_ESTIMATE_PX);
  } finally {
    options.scrollEndThreshold = atEnd;
  }
}

export const MessageStream = memo(function MessageStream({
  rows,
  active,
  jump,
  onVisible,
  onOpenFolder,
  onBind,
}: {
  rows: RowSource<StreamRow>;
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
  // only when rows come before them, which changes the first row's key. The
  // room after the last row has keys of its own (row keys are positive).
  const getItemKey = useCallback(
    (index: number) => (index < rowsRef.current.length ? rowsRef.current.at(index)!.key : -1 - index),
    [],
  );
  const estimateSize = useCallback((index: number) => (index < rowsRef.current.length ? ROW_ESTIMATE_PX : 0), []);
  const laidOut = useRef<LaidOut>({ rows: 0, room: 0, firstKey: null, lastKey: null, placedFrom: Infinity });
  // Only rows are drawn, never the room after them. The list picks the rows
  // to draw again only when what it gives this changes: a new row in the
  // room must change it.
  const shown = rows.length;
  const rangeExtractor = useCallback(
    (range: Range) => {
      if (shown === 0) return [];
      const last = shown - 1;
      return defaultRangeExtractor({
        ...range,
        startIndex: Math.min(range.startIndex, last),
        endIndex: Math.min(range.endIndex, last),
        count: shown,
      });
    },
    [shown],
  );
  // Short smooth scrolls (to a new row at the end) start moving in the frame
  // that first shows the row.
  const scroll = useMemo(() => streamScroller(), []);
  useEffect(() => scroll.stop, [scroll]);
  const virtualizer = useVirtualizer({
    count: roomFor(rows.length),
    scrollToFn: scroll.scrollToFn,
    getScrollElement: () => scroller.current,
    estimateSize,
    getItemKey,
    rangeExtractor,
    overscan: OVERSCAN_ROWS,
    paddingStart: LIST_PADDING_PX,
    paddingEnd: LIST_PADDING_PX,
    // A chat: rows that grow while the end is in view keep the end in view.
    anchorTo: 'end',
    // The stream opens at its newest rows, not at the top first.
    initialOffset: () => rowsRef.current.length * ROW_ESTIMATE_PX,
  });
  placeNewRows(virtualizer, laidOut, rows);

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
          const row = rowsRef.current.at(idx);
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

  // A row leaves the document as it leaves the view. When it held the focus
  // (a click on it, or on one of its buttons), the focus would fall to the
  // page, and the stream's keys with it: it stays in the stream instead.
  const keepFocusFrom = useCallback((el: HTMLDivElement) => {
    queueMicrotask(() => {
      const stream = scroller.current;
      const now = document.activeElement;
      if (stream && !el.isConnected && (now === null || now === document.body)) stream.focus({ preventScroll: true });
    });
  }, []);

  const watchRow = useCallback<RowWatch>(
    (el) => {
      virtualizer.measureElement(el);
      // While the stream scrolls smoothly the list measures only rows near
      // the end of its room; a row placed at the estimate takes its height
      // now, so that the scroll ends with it wholly in view.
      const index = Number(el.dataset.index);
      if (index >= laidOut.current.placedFrom) virtualizer.resizeItem(index, el.offsetHeight);
      shownRows.current.add(el);
      readWatch.current?.observe(el);
      return () => {
        shownRows.current.delete(el);
        readWatch.current?.unobserve(el);
        if (el.contains(document.activeElement)) keepFocusFrom(el);
      };
    },
    [virtualizer, keepFocusFrom],
  );

  const onKeyDown = useCallback(
    (e: KeyboardEvent<HTMLDivElement>) => {
      const move = moveForKey(e, e.target === e.currentTarget);
      if (!move) return;
      e.preventDefault();
      moveStream(virtualizer, move, rowsRef.current.length);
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
  // and flashes. The flash lasts from the end of the scroll: a row far back
  // can take the scroll longer than the flash itself on a slow machine, and
  // it must still flash when it comes into view.
  useEffect(() => {
    if (!jump) return;
    let current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    setFlash(jump);
    virtualizer.scrollToIndex(jump.idx, {
      align: 'center',
      behavior: 'smooth',
      onSettled: () => {
        measureShownRows();
        if (current) timer = setTimeout(() => setFlash(null), FLASH_MS);
      },
    });
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [jump, virtualizer, measureShownRows]);

  const items = virtualizer.getVirtualItems();
  const last = rows.length - 1;
  return (
    <section className="message-stream">
      <div className="stream-title">{active ? `#${active}` : t('message_stream.title_default')}</div>
      <div className="stream-rows" ref={scroller} data-testid="stream" tabIndex={0} onKeyDown={onKeyDown}>
        {rows.length === 0 ? (
          <div className="empty-hint">{t('message_stream.empty')}</div>
        ) : (
          <div className="stream-sizer" style={{ height: virtualizer.getTotalSize() }}>
            <div className="stream-window" style={{ transform: `translateY(${items[0]?.start ?? 0}px)` }}>
              {items.map((item) => (
                <StreamRowView
                  key={item.key}
                  row={rows.at(item.index)!}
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
