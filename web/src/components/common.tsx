import { useState, type ReactNode } from 'react';
import type { Kind } from '../lib/types';
import { MaskIcon } from './MaskIcon';

export const VIDEO_QUALITY_OPTIONS: [string, string][] = [
  ['max', 'Max Quality (Best)'],
  ['1080', '1080p'],
  ['720', '720p'],
  ['480', '480p'],
  ['360', '360p'],
];

export const AUDIO_FORMAT_OPTIONS: [string, string][] = [
  ['mp3', 'MP3'],
  ['m4a', 'M4A'],
  ['opus', 'OPUS'],
];

export function KindIcon({ kind, className }: { kind: Kind | string; className: string }) {
  return <MaskIcon name={kind === 'audio' ? 'eighthNotes' : kind === 'live' ? 'radio' : 'film'} className={className} />;
}

/** Thumbnails load over https only (the page's policy); a failed address is not tried again. */
export function ThumbnailBox({ src, kind, className = '' }: { src: string | null | undefined; kind: Kind | string; className?: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  const address = src ?? '';
  const showImage = address !== '' && address !== failed;
  return (
    <div className={`flex items-center justify-center overflow-hidden rounded-lg border-2 border-black bg-slate-800 ${className}`} data-testid="thumbnail">
      {showImage ? (
        <img
          src={address.startsWith('http:') ? `https:${address.slice(5)}` : address}
          alt=""
          referrerPolicy="no-referrer"
          loading="lazy"
          className="w-full h-full object-cover"
          onError={() => setFailed(address)}
        />
      ) : (
        <KindIcon kind={kind} className="w-6 h-6 text-yellow-400" />
      )}
    </div>
  );
}

export function ToggleButton({
  on,
  onPress,
  className = '',
  children,
}: {
  on: boolean;
  onPress: () => void;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-pressed={on}
      onClick={onPress}
      className={`flex items-center justify-center gap-2 rounded-lg border-2 border-black font-bold transition ${
        on ? 'bg-[#facc15] shadow-[3px_3px_0px_0px_#000]' : 'bg-slate-100 hover:bg-yellow-100'
      } ${className}`}
    >
      {children}
    </button>
  );
}

export function OptionGroup({
  label,
  options,
  value,
  onChange,
}: {
  label: string;
  options: [string, string][];
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <div role="group" aria-label={label}>
      <h3 className="mb-2 text-xs font-black uppercase text-slate-700">{label}</h3>
      <div className="flex flex-wrap gap-2">
        {options.map(([optionValue, optionLabel]) => (
          <ToggleButton key={optionValue} on={optionValue === value} onPress={() => onChange(optionValue)} className="px-3 py-1.5 font-mono text-xs">
            {optionLabel}
          </ToggleButton>
        ))}
      </div>
    </div>
  );
}

/** What a list shows in place of its rows when it has none. */
export function EmptyBox({ children }: { children: ReactNode }) {
  return (
    <div className="rounded-lg border-3 border-dashed border-slate-300 bg-slate-50 px-4 py-6 text-center font-mono text-xs font-bold text-slate-500">
      {children}
    </div>
  );
}
