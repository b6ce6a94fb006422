// Tells a reader, politely, when a queued or running item ends.
import type { Ending } from '../lib/useDownloads';
import { itemName } from './ItemHeader';

const ENDED_WORDS: Record<string, string> = { done: 'Finished', failed: 'Failed', canceled: 'Cancelled' };

/**
 * The latest endings, each with the item's name. The box is in the page from
 * the start, as a live region must be. Each ending is a paragraph of its own:
 * the web engine tells a reader of a block added to the box, never of a
 * changed text (an inline span is only text to it), so the same words that
 * come twice are told twice, and two items that end at once are both told.
 */
export function EndedNotice({ endings }: { endings: readonly Ending[] }) {
  return (
    <div aria-live="polite" className="sr-only" data-testid="ended-notice">
      {endings.map(({ key, item }) => (
        <p key={key}>{`${Object.hasOwn(ENDED_WORDS, item.status) ? ENDED_WORDS[item.status] : String(item.status)}: ${itemName(item)}`}</p>
      ))}
    </div>
  );
}
