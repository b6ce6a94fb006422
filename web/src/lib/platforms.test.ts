import { describe, expect, it } from 'vitest';
import { detectPlatform, PLATFORMS, platformFromSlug, SUPPORTED_PLATFORMS } from './platforms';

describe('platform table', () => {
  it('has the eleven entries in order, unknown last and not among the supported', () => {
    expect(PLATFORMS.map((p) => p.slug)).toEqual([
      'youtube', 'tiktok', 'douyin', 'instagram', 'twitter', 'rednote', 'bilibili', 'facebook', 'twitch', 'pinterest', 'unknown',
    ]);
    expect(PLATFORMS.map((p) => p.domains.length)).toEqual([3, 3, 2, 2, 2, 2, 2, 4, 1, 2, 0]);
    expect(SUPPORTED_PLATFORMS.map((p) => p.slug)).toEqual(PLATFORMS.slice(0, 10).map((p) => p.slug));
    expect(PLATFORMS.every((p) => p.textColor === 'text-white')).toBe(true);
  });
});

describe('detectPlatform', () => {
  it.each([
    ['https://www.youtube.com/watch?v=1', 'youtube'],
    ['   HTTPS://YOUTU.BE/abc  ', 'youtube'],
    ['https://vm.tiktok.com/x', 'tiktok'],
    ['https://www.douyin.com/video/1', 'douyin'],
    ['https://instagr.am/p/1', 'instagram'],
    ['https://x.com/a/status/1', 'twitter'],
    ['https://www.xiaohongshu.com/explore/1', 'rednote'],
    ['https://b23.tv/abc', 'bilibili'],
    ['https://fb.watch/abc', 'facebook'],
    ['https://www.twitch.tv/someone', 'twitch'],
    ['https://pin.it/abc', 'pinterest'],
    // the host decides: a domain matches itself and the hosts below it only
    ['https://www.twitch.tv/?ref=youtube.com', 'twitch'],
    ['https://mobile.x.com/a/status/1', 'twitter'],
    ['https://www.netflix.com/title/1', 'unknown'],
    ['https://www.roblox.com/games/1', 'unknown'],
    ['youtube.com/watch?v=1', 'youtube'],
    ['https://youtube.com.example.org/', 'unknown'],
    ['https://example.org/video.mp4', 'unknown'],
    ['', 'unknown'],
    [null, 'unknown'],
    [42, 'unknown'],
  ])('%j', (text, slug) => {
    expect(detectPlatform(text).slug).toBe(slug);
  });
});

describe('platformFromSlug', () => {
  it('finds entries case-insensitively', () => {
    expect(platformFromSlug('YouTube').slug).toBe('youtube');
    expect(platformFromSlug('bilibili').name).toBe('Bilibili');
  });

  it('gives the unknown entry for the empty slug', () => {
    expect(platformFromSlug('')).toBe(PLATFORMS[10]);
  });

  it('names an unknown slug after itself in the unknown colours', () => {
    const x = platformFromSlug('x');
    expect(x).toMatchObject({ slug: 'x', name: 'X', bgClass: 'bg-purple-600', textColor: 'text-white' });
    expect(platformFromSlug('vimeoPro')).toMatchObject({ slug: 'vimeoPro', name: 'VimeoPro' });
    expect(PLATFORMS[10].slug).toBe('unknown'); // the table entry is not changed by the copy
  });
});
