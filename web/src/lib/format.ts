import type { Item } from './types';

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/**
 * Rounds to `decimals` places from the exact binary value the number holds
 * (half away from zero), then drops trailing zeros. toFixed works on that exact
 * value, unlike Math.round(v * 10) / 10, whose multiplication can round 4.35
 * (really 4.34999…) up to 43.5.
 */
function roundShortest(value: number, decimals: number): string {
  const fixed = value.toFixed(decimals);
  return fixed.includes('.') ? fixed.replace(/0+$/, '').replace(/\.$/, '') : fixed;
}

export function formatSize(value?: number | string | null, decimals = 1): string {
  if (value === undefined || value === null || value === '') return 'Unknown size';
  const v = typeof value === 'string' ? parseFloat(value) : value;
  if (typeof v !== 'number' || Number.isNaN(v) || v <= 0) return '0 B';
  const places = Math.min(100, Math.max(0, Math.trunc(decimals) || 0));
  let index = Math.min(4, Math.max(0, Math.floor(Math.log(v) / Math.log(1024))));
  // log() is inexact next to the unit boundaries; settle the index exactly.
  while (index < 4 && v >= 1024 ** (index + 1)) index++;
  while (index > 0 && v < 1024 ** index) index--;
  return `${roundShortest(v / 1024 ** index, places)} ${SIZE_UNITS[index]}`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatDuration(seconds?: number | null): string {
  if (seconds === undefined || seconds === null || Number.isNaN(seconds) || !(seconds > 0)) return '00:00';
  const s = Math.floor(seconds);
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const secs = s % 60;
  return hours > 0 ? `${two(hours)}:${two(minutes)}:${two(secs)}` : `${two(minutes)}:${two(secs)}`;
}

// Building a date formatter costs far more than using one: a long history
// shares this one (the same text toLocaleString gives with these options).
let dateFormat: Intl.DateTimeFormat | null = null;

export function formatRelativeTime(timeMs: number, nowMs: number = Date.now()): string {
  const d = Math.floor((nowMs - timeMs) / 1000);
  if (d < 60) return 'Just now';
  if (d < 3600) return `${Math.floor(d / 60)}m ago`;
  if (d < 86400) return `${Math.floor(d / 3600)}h ago`;
  dateFormat ??= new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  return dateFormat.format(new Date(timeMs));
}

const AUDIO_FORMATS = new Set(['mp3', 'm4a', 'opus']);

export function qualityLabel(item: Pick<Item, 'kind' | 'quality'>): string {
  const quality = String(item.quality ?? '');
  if (item.kind === 'live') return 'LIVE';
  if (item.kind === 'audio') return AUDIO_FORMATS.has(quality) ? quality.toUpperCase() : 'AUDIO';
  const match = /^([0-9]+)p?$/.exec(quality);
  if (match) return `${parseInt(match[1], 10)}p`;
  return quality.toUpperCase();
}
