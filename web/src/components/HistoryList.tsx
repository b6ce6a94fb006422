// The history: its heading, the search, and every row of it.
import { memo, useEffect, useId, useMemo, useState } from 'react';
import { RotateCcwClock, Trash } from 'lucide-react';
import { FIRST_ROWS, useDrawnRows } from '../lib/drawSchedule';
import { askYesNo } from '../lib/flows';
import { NearView, type NearRows } from '../lib/nearView';
import type { Item } from '../lib/types';
import { EmptyBox } from './common';
import { HistoryRow } from './HistoryRow';

/** The search's rule: the text lower-cased and trimmed, found in the title, author, platform or link. */
function needleOf(search: string): string {
  return search.toLowerCase().trim();
}

function matches(item: Item, needle: string): boolean {
  return needle === '' || [item.title, item.author, item.platform, item.source_url].some((field) => String(field ?? '').toLowerCase().includes(needle));
}

// Only the rows near the list's view (or holding the focus) are drawn whole:
// a row far from it is one box of text with what finds it (its title,
// status, error, size and age). A whole row's chips, buttons and icons cost
// the window ten times that. Rows are drawn whole where the list comes to
// rest, not while it scrolls past them.
const NEAR_REACH = 1; // a view's height above and below it
const SCROLL_REST_MS = 150; // the list stands still this long before rows near it are drawn whole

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
  const needle = needleOf(search);
  const filtered = useMemo(() => (needle === '' ? items : items.filter((item) => matches(item, needle))), [items, needle]);
  const { rows, narrow } = useDrawnRows(items, filtered);
  const shownCount = useMemo(() => rows.reduce((count, row) => count + (row.shown ? 1 : 0), 0), [rows]);
  const actions = useMemo(() => ({ onOpenFile, onOpenFolder, onRetry, onRemove }), [onOpenFile, onOpenFolder, onRetry, onRemove]);
  // Which rows are drawn whole is the list's to say: those near the view and
  // the one holding the focus. Rows that come, go, or are shown or hidden
  // move the others: the list looks again at its next frame.
  const [nearRows, setNearRows] = useState<NearRows | null>(null);
  const [nearView] = useState(() => new NearView(NEAR_REACH, SCROLL_REST_MS, setNearRows));
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const headingId = useId();
  useEffect(() => nearView.refresh(), [nearView, rows.length, shownCount, filtered]);

  const askAndClear = async () => {
    let yes = false;
    try {
      yes = await askYesNo('Remove everything from the history? The files stay on your disk.', 'Clear history', 'warning');
    } catch {
      return; // no question, no clearing
    }
    if (yes) onClear();
  };

  const searchFor = (text: string) => {
    const next = needleOf(text);
    // Rows a narrower search leaves out are shown again a batch at a time.
    if (next !== needle) narrow((item) => matches(item, next));
    setSearch(text);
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
          onChange={(event) => searchFor(event.target.value)}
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
          {rows.map(({ item, index, shown }) => (
            // A hidden row's count stays put, so later keys leave it be.
            <HistoryRow
              key={item.id}
              item={item}
              position={shown ? index! + 1 : null}
              count={shown ? filtered.length : 0}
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
