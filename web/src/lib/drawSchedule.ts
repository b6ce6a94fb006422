// When each row of a long history comes into the page and is shown.
//
// Every row of the history stays in the page, where find and a screen reader
// reach it; a search hides the rows it leaves out rather than taking them out
// of the page: typing and clearing it creates and drops no rows, which the
// web engine would otherwise keep the memory of.
//
// Rows come a screenful first and then a batch a frame, so the first frame
// costs what the rows in sight cost and the page answers between batches. A
// search that widens or clears shows the rows it brings back the same way:
// the top of its list at once, the rest a batch a frame, in the search's
// order, before the rows it leaves out come into the page hidden. Showing a
// thousand hidden rows in one frame stops the page as long as drawing them.
import { useEffect, useMemo, useState } from 'react';
import type { Item } from './types';

export const FIRST_ROWS = 4; // a row is at least 165 px high: four fill the list's 560 px
export const ROWS_PER_BATCH = 100;

/**
 * The rows in the page, and those of them shown since the search last
 * narrowed (a row the search leaves out is hidden whether or not it is here).
 */
export type Drawn = { readonly inPage: ReadonlySet<string>; readonly shown: ReadonlySet<string> };

export const NOTHING_DRAWN: Drawn = { inPage: new Set(), shown: new Set() };

/** A row to put in the page: its place in the search's list, and whether it is shown. */
export type DrawnRow = { readonly item: Item; readonly index: number | null; readonly shown: boolean };

/**
 * The rows in the page, in the history's order. The top of the search's
 * list is in it and shown at once, whatever came before.
 */
export function rowsToDraw(items: readonly Item[], places: ReadonlyMap<string, number>, drawn: Drawn): DrawnRow[] {
  const rows: DrawnRow[] = [];
  for (const item of items) {
    const index = places.get(item.id) ?? null;
    const top = index !== null && index < FIRST_ROWS;
    if (!top && !drawn.inPage.has(item.id)) continue;
    rows.push({ item, index, shown: top || (index !== null && drawn.shown.has(item.id)) });
  }
  return rows;
}

/** Whether every row is in the page and every row of the search's list shown. */
export function allDrawn(items: readonly Item[], matching: readonly Item[], drawn: Drawn): boolean {
  return matching.every((item) => drawn.shown.has(item.id)) && items.every((item) => drawn.inPage.has(item.id));
}

/**
 * The next batch: up to `batch` rows of the search's list shown, in its
 * order, then rows it leaves out put in the page. Rows that left the history
 * are forgotten.
 */
export function withNextBatch(drawn: Drawn, items: readonly Item[], matching: readonly Item[], batch: number): Drawn {
  const ids = new Set(items.map((item) => item.id));
  const inPage = new Set([...drawn.inPage].filter((id) => ids.has(id)));
  const shown = new Set([...drawn.shown].filter((id) => ids.has(id)));
  let added = 0;
  for (const item of matching) {
    if (added === batch) break;
    if (shown.has(item.id)) continue;
    shown.add(item.id);
    inPage.add(item.id);
    added++;
  }
  for (const item of items) {
    if (added === batch) break;
    if (inPage.has(item.id)) continue;
    inPage.add(item.id);
    added++;
  }
  return { inPage, shown };
}

/** The rows as a narrower search leaves them: only those it keeps stay shown. */
export function narrowedTo(drawn: Drawn, items: readonly Item[], keeps: (item: Item) => boolean): Drawn {
  const shown = new Set(items.filter((item) => drawn.shown.has(item.id) && keeps(item)).map((item) => item.id));
  return shown.size === drawn.shown.size ? drawn : { inPage: drawn.inPage, shown };
}

/**
 * The rows to put in the page now (see `rowsToDraw`) as they come a batch a
 * frame; `narrow` is to be called by what narrows the search, with the rule
 * of what it keeps, before the search's list changes.
 */
export function useDrawnRows(
  items: readonly Item[],
  matching: readonly Item[],
): { rows: DrawnRow[]; narrow: (keeps: (item: Item) => boolean) => void } {
  const [drawn, setDrawn] = useState<Drawn>(NOTHING_DRAWN);
  const places = useMemo(() => new Map(matching.map((item, index) => [item.id, index])), [matching]);
  const rows = useMemo(() => rowsToDraw(items, places, drawn), [items, places, drawn]);
  const complete = useMemo(() => allDrawn(items, matching, drawn), [items, matching, drawn]);
  useEffect(() => {
    if (complete) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // The next batch waits for the frame, so the rows before it are painted first.
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setDrawn((before) => withNextBatch(before, items, matching, ROWS_PER_BATCH)));
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [items, matching, complete, drawn]);
  const narrow = useMemo(() => (keeps: (item: Item) => boolean) => setDrawn((before) => narrowedTo(before, items, keeps)), [items]);
  return { rows, narrow };
}
