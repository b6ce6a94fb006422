// The top of every list row, and how a row names its item.
import type { ReactNode } from 'react';
import { platformFromSlug } from '../lib/platforms';
import { qualityLabel } from '../lib/format';
import type { Item } from '../lib/types';
import { ThumbnailBox } from './common';
import { PlatformLogo } from './PlatformLogo';

/** What names an item to the user: its title, or its link when it has none. */
export function itemName(item: Item): string {
  return item.title || item.source_url;
}

/**
 * A row button's accessible name. Its visible word comes first, so that voice
 * control can press it by what it shows, followed by the item it acts on, so
 * that a reader going from button to button knows which row it is in. The
 * button's title is then its description.
 */
export function buttonName(word: string, itemName: string): string {
  return `${word}, ${itemName}`;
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
