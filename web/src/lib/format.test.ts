import { describe, expect, it } from 'vitest';
import { formatDuration, formatRelativeTime, formatSize, qualityLabel } from './format';

describe('formatSize', () => {
  it.each([
    [500, 1, '500 B'],
    [1024, 1, '1 KB'],
    [1075, 1, '1 KB'],
    [1126, 1, '1.1 KB'],
    [1536, 1, '1.5 KB'],
    [1280, 1, '1.3 KB'], // exactly 1.25: a half rounds up
    [1048575, 1, '1024 KB'], // the unit is chosen before rounding
    [1024 ** 5, 1, '1024 TB'],
    [1024 ** 3, 1, '1 GB'],
    [1024 ** 4 - 1, 1, '1024 GB'],
    [5242880, 1, '5 MB'],
    [0.5, 1, '0.5 B'],
    [4.35, 1, '4.3 B'], // 4.35 is held as 4.3499…; a naive ×10 rounds it to 4.4
    [1.005, 2, '1 B'], // held as 1.00499…
    [2.675, 2, '2.67 B'],
    [1.25, 0, '1 B'],
    [1.5, 0, '2 B'],
    [1536, -3, '2 KB'], // negative decimals count as 0
    [1234567, 3, '1.177 MB'],
    [0, 1, '0 B'],
    [-5, 1, '0 B'],
    [Number.NaN, 1, '0 B'],
  ])('%s with %s decimals', (value, decimals, expected) => {
    expect(formatSize(value, decimals)).toBe(expected);
  });

  it.each([
    ['2048', '2 KB'],
    ['1536 bytes', '1.5 KB'],
    ['abc', '0 B'],
    ['', 'Unknown size'],
    [undefined, 'Unknown size'],
    [null, 'Unknown size'],
  ])('text and absent values: %j', (value, expected) => {
    expect(formatSize(value)).toBe(expected);
  });
});

describe('formatDuration', () => {
  it.each([
    [undefined, '00:00'],
    [Number.NaN, '00:00'],
    [-3, '00:00'],
    [0, '00:00'],
    [59.9, '00:59'],
    [65, '01:05'],
    [3599, '59:59'],
    [3600, '01:00:00'],
    [3661, '01:01:01'],
    [360000, '100:00:00'],
  ])('%s s', (value, expected) => {
    expect(formatDuration(value as number | undefined)).toBe(expected);
  });
});

describe('formatRelativeTime', () => {
  const now = 1_700_000_000_000;
  it.each([
    [now - 59_999, 'Just now'],
    [now - 60_000, '1m ago'],
    [now - 3_599_999, '59m ago'],
    [now - 3_600_000, '1h ago'],
    [now - 86_399_000, '23h ago'],
    [now + 5_000_000, 'Just now'],
  ])('%s', (time, expected) => {
    expect(formatRelativeTime(time, now)).toBe(expected);
  });

  it('shows a local date without year or seconds from one day on', () => {
    const time = now - 86_400_000;
    const text = formatRelativeTime(time, now);
    const expected = new Date(time).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    expect(text).toBe(expected);
    expect(text).not.toContain(String(new Date(time).getFullYear()));
  });
});

describe('qualityLabel', () => {
  it.each([
    ['live', '1080', 'LIVE'],
    ['live', 'live', 'LIVE'],
    ['audio', 'mp3', 'MP3'],
    ['audio', 'm4a', 'M4A'],
    ['audio', 'opus', 'OPUS'],
    ['audio', 'MP3', 'AUDIO'],
    ['audio', 'flac', 'AUDIO'],
    ['video', 'max', 'MAX'],
    ['video', '1080', '1080p'],
    ['video', '1080p', '1080p'],
    ['video', '0720', '720p'],
    ['video', '720P', '720P'],
    ['video', 'p', 'P'],
    ['video', '', ''],
  ] as const)('%s %s', (kind, quality, expected) => {
    expect(qualityLabel({ kind, quality })).toBe(expected);
  });
});
