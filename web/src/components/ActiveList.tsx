// The active list: each queued or running item with its progress and the
// button that stops it.
import { Fragment, memo } from 'react';
import { List, Square, X } from 'lucide-react';
import { formatDuration, formatSize } from '../lib/format';
import type { Item, Progress } from '../lib/types';
import { EmptyBox } from './common';
import { buttonName, ItemHeader, itemName } from './ItemHeader';

const PHASE_LABELS: Record<string, string> = {
  preparing: 'Preparing',
  connecting: 'Connecting',
  recording: 'Recording',
  reconnecting: 'Reconnecting',
  downloading: 'Downloading',
  audio: 'Downloading audio',
  processing: 'Processing',
};

// Rows are memoised: a progress event redraws the one row it is about.
const ActiveRow = memo(function ActiveRow({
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
