// A history row drawn whole: its header and status, its error and path, its
// size and age, and the buttons that act on it.
import type { ReactNode } from 'react';
import { formatSize } from '../lib/format';
import type { Item } from '../lib/types';
import { buttonName, ItemHeader, itemName } from './ItemHeader';
import { MaskIcon } from './MaskIcon';

export type RowActions = {
  onOpenFile: (id: string) => void;
  onOpenFolder: (id: string) => void;
  onRetry: (id: string) => void;
  onRemove: (id: string) => void;
};

export type StatusChip = { text: string; className: string };

// A button without a word takes its title's place in its name.
function ActionButton({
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

export function WholeRow({ item, chip, age, actions }: { item: Item; chip: StatusChip; age: string; actions: RowActions }) {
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
