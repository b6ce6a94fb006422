// One history row: drawn whole near the list's view or holding the focus,
// one line of text elsewhere, hidden while the search leaves it out.
import { memo } from 'react';
import { useRelativeTime } from '../lib/clock';
import { formatSize } from '../lib/format';
import type { Item } from '../lib/types';
import { itemName } from './ItemHeader';
import { WholeRow, type RowActions, type StatusChip } from './WholeRow';

const STATUS_CHIPS: Record<string, StatusChip> = {
  done: { text: 'DONE', className: 'bg-[#10b981] text-black' },
  failed: { text: 'FAILED', className: 'bg-red-600 text-white' },
  canceled: { text: 'CANCELLED', className: 'bg-slate-300 text-black' },
};

function statusChip(item: Item): StatusChip {
  return Object.hasOwn(STATUS_CHIPS, item.status) ? STATUS_CHIPS[item.status] : { text: String(item.status), className: 'bg-slate-300 text-black' };
}

/**
 * The most of an error a row's one line says: the reason a download failed
 * is in its first words, while a tool's whole output could be pages long.
 */
export const ROW_ERROR_CHARS = 200;

function boundedError(error: string): string {
  if (error.length <= ROW_ERROR_CHARS) return error;
  const points = Array.from(error);
  return points.length <= ROW_ERROR_CHARS ? error : `${points.slice(0, ROW_ERROR_CHARS - 1).join('')}\u2026`;
}

/**
 * A history row in one line: its name, status, error, size and age, apart. A
 * row far from the view is this text; a whole row is named by it, so that a
 * reader hears the same row drawn either way, and its parts apart rather than
 * run together.
 */
function rowText(item: Item, chip: StatusChip, age: string): string {
  const parts = [itemName(item), chip.text];
  if (item.error) parts.push(boundedError(item.error));
  if (item.size_bytes) parts.push(formatSize(item.size_bytes));
  parts.push(age);
  return parts.join(' \u00b7 ');
}

export const HistoryRow = memo(function HistoryRow({
  item,
  position,
  count,
  whole,
  heightAway,
  actions,
}: {
  item: Item;
  position: number | null; // null: hidden (left out by the search, or not shown yet)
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
