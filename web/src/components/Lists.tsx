import { Fragment, memo, useEffect, useId, useMemo, useRef, useState, type ReactNode } from 'react';
import { List, RotateCcwClock, Square, Trash, X } from 'lucide-react';
import { useRelativeTime } from '../lib/clock';
import { askYesNo } from '../lib/flows';
import { formatDuration, formatSize, qualityLabel } from '../lib/format';
import { NearView, type NearRows } from '../lib/nearView';
import { platformFromSlug } from '../lib/platforms';
import type { Item, Progress } from '../lib/types';
import { ThumbnailBox } from './common';
import { MaskIcon } from './MaskIcon';
import { PlatformLogo } from './PlatformLogo';

export const PHASE_LABELS: Record<string, string> = {
  preparing: 'Preparing',
  connecting: 'Connecting',
  recording: 'Recording',
  reconnecting: 'Reconnecting',
  downloading: 'Downloading',
  audio: 'Downloading audio',
  processing: 'Processing',
};

export const STATUS_CHIPS: Record<string, { text: string; className: string }> = {
  done: { text: 'DONE', className: 'bg-[#10b981] text-black' },
  failed: { text: 'FAILED', className: 'bg-red-600 text-white' },
  canceled: { text: 'CANCELLED', className: 'bg-slate-300 text-black' },
};

/** What names an item to the user: its title, or its link when it has none. */
function itemName(item: Item): string {
  return item.title || item.source_url;
}

export function ItemHeader({ item, extraChip }: { item: Item; extraChip?: ReactNode }) {
  const platform = platformFromSlug(item.platform);
  return (
    <div className="flex items-start gap-3">
      <ThumbnailBox src={item.thumbnail} kind={item.kind} className="w-16 h-12 shrink-0" />
      <div className="min-w-0 flex-1 space-y-1">
        <h3 dir="auto" className="line-clamp-2 break-words text-sm font-black leading-tight" title={item.source_url} data-testid="item-title">
          {itemName(item)}
        </h3>
        <div className="flex flex-wrap items-center gap-1.5 font-mono text-[10px] font-bold">
          <div className={`flex min-w-0 max-w-full items-center gap-1 rounded border border-black px-1.5 py-0.5 ${platform.bgClass} ${platform.textColor}`} data-testid="item-platform">
            <PlatformLogo slug={platform.slug} className="w-3.5 h-3.5" size={13} />
            <div dir="auto" className="truncate">{platform.name}</div>
          </div>
          <div dir="auto" className="rounded border border-black bg-yellow-300 px-1.5 py-0.5" data-testid="item-quality">
            {qualityLabel(item)}
          </div>
          {extraChip}
          {item.author ? (
            // The name keeps its own direction, so a right-to-left one is cut where it ends.
            <div className="flex min-w-0 max-w-[140px] text-slate-600">
              <div className="shrink-0 whitespace-pre">by </div>
              <div dir="auto" className="truncate">{item.author}</div>
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}

function EmptyBox({ children }: { children: ReactNode }) {
  return (
    <div className="rounded-lg border-3 border-dashed border-slate-300 bg-slate-50 px-4 py-6 text-center font-mono text-xs font-bold text-slate-500">
      {children}
    </div>
  );
}

// Rows are memoised: a progress event redraws the one row it is about.
export const ActiveRow = memo(function ActiveRow({
  item,
  progress,
  onStop,
}: {
  item: Item;
  progress: Progress | null;
  onStop: (id: string) => void;
}) {
  const queued = item.status === 'queued';
  const live = item.kind === 'live';
  // A queued item has not started: its bar is empty, so it reports no value either.
  const percent =
    !queued && progress && progress.total !== null && progress.total !== undefined && progress.total !== 0 && !live
      ? Math.min(100, (100 * progress.downloaded) / progress.total)
      : null;
  // Own keys only: a phase named like an Object member ("toString") is shown as it came.
  const label = queued ? 'Queued' : progress ? (Object.hasOwn(PHASE_LABELS, progress.phase) ? PHASE_LABELS[progress.phase] : progress.phase) : 'Starting';
  const details: string[] = [];
  if (!queued && progress) {
    if (percent !== null) details.push(`${Math.round(percent)}%`);
    if (progress.elapsed_secs !== null && progress.elapsed_secs !== undefined) details.push(formatDuration(progress.elapsed_secs));
    if (progress.downloaded > 0) details.push(formatSize(progress.downloaded));
    if (progress.speed_bps > 0) details.push(`${formatSize(progress.speed_bps)}/s`);
  }
  const fillWidth = queued ? '0%' : percent !== null ? `${percent}%` : '100%';
  const pulsing = !queued && percent === null;
  return (
    <div
      className={`space-y-2.5 rounded-xl border-3 p-3.5 ${live ? 'border-[#e11d48] bg-red-50' : 'border-black bg-slate-50'}`}
      data-testid="active-row"
      data-id={item.id}
    >
      <ItemHeader item={item} />
      <div
        role="progressbar"
        aria-label={label}
        aria-valuenow={percent === null ? undefined : Math.round(percent)}
        aria-valuemin={0}
        aria-valuemax={100}
        className="h-4 w-full overflow-hidden rounded-lg border-2 border-black bg-white"
      >
        <div
          className={`h-full ${live ? 'bg-[#e11d48]' : 'bg-[#06b6d4]'} ${pulsing ? 'animate-pulse' : ''}`}
          style={{ width: fillWidth }}
          data-testid="progress-fill"
        />
      </div>
      <div className="flex items-center justify-between gap-2">
        <div className="font-mono text-[11px] font-bold text-slate-600" data-testid="detail-line">
          {[label, ...details].map((part, i) => (
            // A figure and its unit stay on one line; the line wraps between parts.
            <Fragment key={i}>
              {i > 0 && ' \u00b7 '}
              <span className="whitespace-nowrap">{part}</span>
            </Fragment>
          ))}
        </div>
        <button
          type="button"
          className="btn-brutal shrink-0 rounded-lg border-2 bg-[#e11d48] px-2.5 py-1 text-[11px] text-white hover:bg-[#be123c]"
          title={live ? 'Stop recording' : 'Cancel download'}
          aria-label={buttonName(live ? 'Stop' : 'Cancel', itemName(item))}
          onClick={() => onStop(item.id)}
        >
          {live ? <Square className="w-3 h-3 fill-current" /> : <X className="w-3.5 h-3.5 stroke-[3]" />}
          {live ? 'Stop' : 'Cancel'}
        </button>
      </div>
    </div>
  );
});

export function ActiveList({
  items,
  progress,
  onStop,
}: {
  items: Item[];
  progress: Map<string, Progress | null>;
  onStop: (id: string) => void;
}) {
  return (
    <section className="card-brutal border-4 p-5" data-testid="active-list">
      <h2 className="mb-4 flex items-center gap-2 border-b-2 border-black pb-3 text-sm font-black uppercase">
        <List className="w-5 h-5" />
        Active ({items.length})
      </h2>
      {items.length === 0 ? (
        <EmptyBox>Nothing is running.</EmptyBox>
      ) : (
        <div className="space-y-3.5">
          {items.map((item) => (
            <ActiveRow key={item.id} item={item} progress={progress.get(item.id) ?? null} onStop={onStop} />
          ))}
        </div>
      )}
    </section>
  );
}

/**
 * A row button's accessible name. Its visible word comes first, so that voice
 * control can press it by what it shows, followed by the item it acts on, so
 * that a reader going from button to button knows which row it is in. The
 * button's title is then its description.
 */
function buttonName(word: string, itemName: string): string {
  return `${word}, ${itemName}`;
}

// A button without a word takes its title's place in its name.
export function ActionButton({
  className,
  title,
  word,
  itemName,
  onPress,
  children,
}: {
  className: string;
  title: string;
  word?: string;
  itemName: string;
  onPress: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={buttonName(word ?? title, itemName)}
      onClick={onPress}
      className={`btn-brutal gap-1 rounded-md border-2 px-2 py-1 text-[11px] ${className}`}
    >
      {children}
      {word}
    </button>
  );
}

function statusChip(item: Item): { text: string; className: string } {
  return Object.hasOwn(STATUS_CHIPS, item.status) ? STATUS_CHIPS[item.status] : { text: String(item.status), className: 'bg-slate-300 text-black' };
}

/**
 * A history row in one line: its name, status, size and age, apart. A row far
 * from the view is this text; a whole row is named by it, so that a reader
 * hears the same row drawn either way, and its parts apart rather than run
 * together.
 */
function rowText(item: Item, chip: { text: string }, age: string): string {
  return `${itemName(item)} \u00b7 ${chip.text} \u00b7 ${item.size_bytes ? `${formatSize(item.size_bytes)} \u00b7 ` : ''}${age}`;
}

// Every row of a long history stays in the page, where find and a screen
// reader reach it, but only the rows near the list's view (or holding the
// focus) are drawn whole: a row far from it is one box of text with what
// finds it (its title, status, size and age). A whole row's chips, buttons
// and icons cost the window ten times that. Rows are drawn whole where the
// list comes to rest, not while it scrolls past them.
//
// The rows come a screenful first and then a batch a frame, so the first
// frame costs what the rows in sight cost and the page answers between
// batches. A search hides the rows it leaves out rather than taking them out
// of the page: typing and clearing it creates and drops no rows, which the
// web engine would otherwise keep the memory of, and what a widening search
// brings back is shown, not drawn anew.
const FIRST_ROWS = 4; // a row is at least 165 px high: four fill the list's 560 px
const ROWS_PER_BATCH = 100;
const NEAR_REACH = 1; // a view's height above and below it
const SCROLL_REST_MS = 150; // the list stands still this long before rows near it are drawn whole

/**
 * The rows to put in the page now, in the history's order, each with its
 * place in the search's list (`shown`), or null where the search leaves it
 * out.
 */
function useDrawnRows(items: readonly Item[], shown: readonly Item[]): { item: Item; index: number | null }[] {
  const [drawn, setDrawn] = useState<ReadonlySet<string>>(() => new Set());
  const places = useMemo(() => new Map(shown.map((item, index) => [item.id, index])), [shown]);
  const rows: { item: Item; index: number | null }[] = [];
  for (const item of items) {
    const index = places.get(item.id) ?? null;
    if ((index !== null && index < FIRST_ROWS) || drawn.has(item.id)) rows.push({ item, index });
  }
  // The rows in the page are the ones drawn: those that left the history are
  // forgotten, and the top screenful of the search's list comes at once.
  if (rows.length !== drawn.size || rows.some(({ item }) => !drawn.has(item.id))) {
    setDrawn(new Set(rows.map(({ item }) => item.id)));
  }
  const complete = rows.length === items.length;
  useEffect(() => {
    if (complete) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // The next batch waits for the frame, so the rows before it are painted
    // first; the rows the search shows come before those it hides.
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() =>
        setDrawn((before) => {
          const next = new Set(before);
          let added = 0;
          for (const item of [...shown, ...items]) {
            if (added === ROWS_PER_BATCH) break;
            if (next.has(item.id)) continue;
            next.add(item.id);
            added++;
          }
          return next;
        }),
      );
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [items, shown, drawn, complete]);
  return rows;
}

type RowActions = {
  onOpenFile: (id: string) => void;
  onOpenFolder: (id: string) => void;
  onRetry: (id: string) => void;
  onRemove: (id: string) => void;
};

const HistoryRow = memo(function HistoryRow({
  item,
  position,
  count,
  whole,
  heightAway,
  actions,
}: {
  item: Item;
  position: number | null; // null: left out by the search, hidden
  count: number;
  whole: boolean; // near the view or holding the focus
  heightAway: number | null; // the height it had when last drawn whole
  actions: RowActions;
}) {
  const hidden = position === null;
  const drawnWhole = !hidden && whole;
  const chip = statusChip(item);
  const age = useRelativeTime(item.updated_at);
  const text = rowText(item, chip, age);
  return (
    // Focusable by a script or a reader's cursor (not by Tab): a row that
    // takes the focus is drawn whole, and stays so while it holds it.
    <li
      tabIndex={-1}
      hidden={hidden}
      aria-posinset={position ?? undefined}
      aria-setsize={hidden ? undefined : count}
      aria-label={drawnWhole ? text : undefined}
      className={
        drawnWhole
          ? 'space-y-2 rounded-xl border-3 border-black p-3.5'
          : `${heightAway === null ? 'min-h-[200px]' : ''} overflow-hidden break-words rounded-xl border-3 border-slate-200 p-3.5 font-mono text-[11px] font-bold text-slate-500`
      }
      // A row's height when whole is about 200 px; where it was drawn whole
      // before, it keeps the height it had.
      style={drawnWhole || heightAway === null ? undefined : { height: heightAway }}
      data-testid="history-row"
      data-id={item.id}
    >
      {drawnWhole ? (
        <WholeRow item={item} chip={chip} age={age} actions={actions} />
      ) : (
        // One text, so the row is one element and one text node.
        text
      )}
    </li>
  );
});

function WholeRow({ item, chip, age, actions }: { item: Item; chip: { text: string; className: string }; age: string; actions: RowActions }) {
  const done = item.status === 'done';
  const name = itemName(item);
  return (
    <>
      <ItemHeader
        item={item}
        extraChip={
          <div dir="auto" className={`rounded border border-black px-1.5 py-0.5 ${chip.className}`} data-testid="status-chip">
            {chip.text}
          </div>
        }
      />
      {item.error ? (
        <p
          dir="auto"
          className={`font-mono text-[11px] font-bold ${done ? 'text-amber-700' : 'text-red-700'}`}
          style={{ overflowWrap: 'anywhere' }}
          data-testid="item-error"
        >
          {item.error}
        </p>
      ) : null}
      {item.file_path ? (
        <p dir="auto" className="truncate font-mono text-[10px] text-slate-500" title={item.file_path} data-testid="item-path">
          {item.file_path}
        </p>
      ) : null}
      <div className="flex flex-wrap items-center justify-between gap-2 border-t border-slate-200 pt-2">
        <div className="font-mono text-[11px] font-bold text-slate-600" data-testid="item-footer">
          {item.size_bytes ? <><span className="whitespace-nowrap">{formatSize(item.size_bytes)}</span>{' \u00b7 '}</> : ''}
          <span className="whitespace-nowrap">{age}</span>
        </div>
        <div className="flex items-center gap-1.5">
          {done && (
            <ActionButton className="bg-[#7c3aed] text-white" title="Open the file" word="Play" itemName={name} onPress={() => actions.onOpenFile(item.id)}>
              <MaskIcon name="play" className="w-3 h-3" />
            </ActionButton>
          )}
          {item.file_path ? (
            <ActionButton className="bg-[#facc15]" title="Show in folder" word="Folder" itemName={name} onPress={() => actions.onOpenFolder(item.id)}>
              <MaskIcon name="folder" className="w-3 h-3" />
            </ActionButton>
          ) : null}
          <ActionButton
            className="bg-slate-100"
            title={done ? 'Download again' : 'Try again'}
            word={done ? 'Again' : 'Retry'}
            itemName={name}
            onPress={() => actions.onRetry(item.id)}
          >
            <MaskIcon name="rotateCcw" className="w-3 h-3" />
          </ActionButton>
          <ActionButton className="bg-white" title="Remove from history" itemName={name} onPress={() => actions.onRemove(item.id)}>
            <MaskIcon name="trash" className="w-3.5 h-3.5 text-rose-600" />
          </ActionButton>
        </div>
      </div>
    </>
  );
}

/**
 * Whether a row is near the list's view: as the list last looked, or, for a
 * row it has not placed yet (the first rows, a row just come or shown), by
 * its place among the first rows of the search's list.
 */
function isNear(rows: NearRows | null, id: string, index: number | null): boolean {
  if (rows !== null && rows.placed.has(id)) return rows.near.has(id);
  return index !== null && index < FIRST_ROWS;
}

/** The id of the history row an element is in, if any. */
function rowIdOf(element: EventTarget | null): string | null {
  return element instanceof Element ? (element.closest<HTMLElement>('li[data-id]')?.dataset.id ?? null) : null;
}

const ENDED_WORDS: Record<string, string> = { done: 'Finished', failed: 'Failed', canceled: 'Cancelled' };

/**
 * Tells a reader, politely, when an item it saw running ends, with the item's
 * name. The box is in the page from the start, as a live region must be. Each
 * notice is a new paragraph that takes the place of the last: the web engine
 * tells a reader of a block added to the box, never of a changed text (an
 * inline span is only text to it). A new paragraph each time tells the same
 * words twice when they come twice.
 */
export function EndedNotice({ active, history }: { active: Item[]; history: Item[] }) {
  const running = useRef(new Set<string>());
  const [notice, setNotice] = useState({ text: '', count: 0 });
  useEffect(() => {
    const now = new Set(active.map((item) => item.id));
    const gone = [...running.current].filter((id) => !now.has(id));
    running.current = now;
    if (gone.length === 0) return;
    // An item that left the running ones without reaching the history was removed: nothing ended.
    const ended = history
      .filter((item) => gone.includes(item.id))
      .map((item) => `${Object.hasOwn(ENDED_WORDS, item.status) ? ENDED_WORDS[item.status] : String(item.status)}: ${itemName(item)}`);
    if (ended.length > 0) setNotice((prev) => ({ text: ended.join('. '), count: prev.count + 1 }));
  }, [active, history]);
  return (
    <div aria-live="polite" className="sr-only" data-testid="ended-notice">
      {notice.count > 0 && <p key={notice.count}>{notice.text}</p>}
    </div>
  );
}

export const HistoryList = memo(function HistoryList({
  items,
  onOpenFile,
  onOpenFolder,
  onRetry,
  onRemove,
  onClear,
}: {
  items: Item[];
  onOpenFile: (id: string) => void;
  onOpenFolder: (id: string) => void;
  onRetry: (id: string) => void;
  onRemove: (id: string) => void;
  onClear: () => void;
}) {
  const [search, setSearch] = useState('');
  const needle = search.toLowerCase().trim();
  const filtered = useMemo(
    () =>
      needle === ''
        ? items
        : items.filter((item) =>
            [item.title, item.author, item.platform, item.source_url].some((field) => String(field ?? '').toLowerCase().includes(needle)),
          ),
    [items, needle],
  );
  const drawn = useDrawnRows(items, filtered);
  const actions = useMemo(() => ({ onOpenFile, onOpenFolder, onRetry, onRemove }), [onOpenFile, onOpenFolder, onRetry, onRemove]);
  // Which rows are drawn whole is the list's to say: those near the view and
  // the one holding the focus.
  const [nearRows, setNearRows] = useState<NearRows | null>(null);
  const [nearView] = useState(() => new NearView(NEAR_REACH, SCROLL_REST_MS, setNearRows));
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const headingId = useId();
  // Rows that come, go, or are shown or hidden move the others.
  useEffect(() => nearView.refresh(), [nearView, filtered, drawn.length]);

  const askAndClear = async () => {
    let yes = false;
    try {
      yes = await askYesNo('Remove everything from the history? The files stay on your disk.', 'Clear history', 'warning');
    } catch {
      return; // no question, no clearing
    }
    if (yes) onClear();
  };

  return (
    <section className="card-brutal space-y-4 border-4 p-5" data-testid="history-list">
      <div className="flex flex-wrap items-center justify-between gap-2 border-b-2 border-black pb-3">
        <h2 id={headingId} className="flex items-center gap-2 text-sm font-black uppercase">
          <RotateCcwClock className="w-5 h-5" />
          History ({items.length})
        </h2>
        {items.length > 0 && (
          <button
            type="button"
            className="btn-brutal rounded-lg border-2 bg-rose-100 px-3 py-1 text-xs text-rose-700 hover:bg-rose-200"
            onClick={() => void askAndClear()}
          >
            <Trash className="w-4 h-4" />
            Clear History
          </button>
        )}
      </div>
      {items.length > 0 && (
        <input
          type="search"
          placeholder="Search"
          aria-label="Search the history"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          className="w-full rounded-lg border-2 border-black bg-slate-50 px-3 py-2 font-mono text-xs font-bold"
        />
      )}
      {filtered.length === 0 && <EmptyBox>{items.length === 0 ? 'Finished downloads and recordings appear here.' : 'Nothing found.'}</EmptyBox>}
      {items.length > 0 && (
        // Contained: what changes outside the list (a running download's
        // progress) never lays its rows out again. The role is said outright:
        // an engine may not take a list without bullets for a list. When the
        // search finds nothing, the list stays in the page, hidden.
        <ul
          ref={nearView.setRoot}
          role="list"
          aria-labelledby={headingId}
          hidden={filtered.length === 0}
          onFocus={(event) => setFocusedId(rowIdOf(event.target))}
          onBlur={(event) => {
            if (!event.currentTarget.contains(event.relatedTarget)) setFocusedId(null);
          }}
          className="max-h-[560px] space-y-3 overflow-y-auto pr-1 [contain:content]"
        >
          {drawn.map(({ item, index }) => (
            // A hidden row's count stays put, so later keys leave it be.
            <HistoryRow
              key={item.id}
              item={item}
              position={index === null ? null : index + 1}
              count={index === null ? 0 : filtered.length}
              whole={item.id === focusedId || isNear(nearRows, item.id, index)}
              heightAway={nearRows?.heightAway.get(item.id) ?? null}
              actions={actions}
            />
          ))}
        </ul>
      )}
    </section>
  );
});
